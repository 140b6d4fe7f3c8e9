"""Square matrices in delimited text: comma, semicolon, tab or whitespace separated."""

import itertools
import re
import shlex
from typing import Iterable, Iterator, List, Optional, Tuple

import numpy as np

from ._text import (
    MAX_FIELD,
    MAX_POINTS,
    Result,
    Source,
    check_points,
    first_content_line,
    is_number,
)


def _quoted(text: str, start: int, name: str, line: int) -> Tuple[str, int]:
    """(the quoted field opening at text[start], unquoted; the index after its closing quote)."""
    end = start + 1
    while True:
        q = text.find('"', end)
        if q < 0:
            raise ValueError(f"{name}, line {line}: a quote is never closed")
        if text[q - 1] == "\\":
            end = q + 1
        elif text.startswith('""', q):
            end = q + 2
        else:
            break
    return text[start + 1 : q].replace('""', '"').replace('\\"', '"'), q + 1


def _split_quoted(text: str, name: str, line: int) -> Tuple[str, str]:
    """(the quoted field at the start of `text`, unquoted; the text after it)."""
    field, end = _quoted(text, 0, name, line)
    return field, text[end:]


def _skip_spaces(text: str, pos: int) -> int:
    while pos < len(text) and text[pos] == " ":
        pos += 1
    return pos


def field_count(text: str, delimiter: Optional[str]) -> int:
    """How many fields `text` has at least, quotes aside: cheap enough for any line."""
    return len(text.split()) if delimiter is None else text.count(delimiter) + 1


def split_fields(text: str, delimiter: Optional[str], name: str, line: int) -> List[str]:
    """All fields of a line, quotes honoured (a header or a first row; never the bulk). One
    pass over the line, however many fields it has."""
    if delimiter is None:
        try:
            return shlex.split(text, posix=True)
        except ValueError as exc:
            raise ValueError(f"{name}, line {line}: {exc}") from None
    found = []
    pos = 0
    while True:
        pos = _skip_spaces(text, pos)
        if text.startswith('"', pos):
            field, pos = _quoted(text, pos, name, line)
            found.append(field)
            pos = _skip_spaces(text, pos)
            if pos < len(text) and not text.startswith(delimiter, pos):
                raise ValueError(f"{name}, line {line}: text after a closing quote")
        else:
            end = text.find(delimiter, pos)
            end = len(text) if end < 0 else end
            found.append(text[pos:end].strip())
            pos = end
        if pos >= len(text):
            return found
        pos += 1


def split_label(text: str, delimiter: Optional[str], name: str, line: int) -> Tuple[str, str]:
    """(the row label, the numeric remainder) of a data line."""
    text = text.lstrip(" ") if delimiter is not None else text.lstrip()
    if text.startswith('"'):
        label, rest = _split_quoted(text, name, line)
    elif delimiter is None:
        parts = text.split(None, 1)
        label, rest = parts[0], (parts[1] if len(parts) > 1 else "")
        return label, rest
    else:
        label, sep, rest = text.partition(delimiter)
        return label.strip(), rest
    rest = rest.lstrip(" ")
    if delimiter is not None and rest.startswith(delimiter):
        rest = rest[1:]
    return label, rest


_NUMBER_LIKE = re.compile(r"[+-]*[0-9]*\.?[0-9]*(?:[eE][+-]*[0-9]*)?")


def check_not_mistyped(cells: List[str], name: str, line: int) -> None:
    """Refuses a would-be header holding a number with a typo (`--5`, `1e`), which would
    otherwise be taken for a column name and shift every row."""
    for column, cell in enumerate(cells, 1):
        if any(c.isdigit() for c in cell) and _NUMBER_LIKE.fullmatch(cell) and not is_number(cell):
            raise ValueError(f"{name}, line {line}, column {column}: {cell!r} is not a number")


def _row_fields(text: str, delimiter: Optional[str], name: str, line: int) -> List[str]:
    count = field_count(text, delimiter)
    if count > MAX_POINTS + 1:
        raise ValueError(
            f"{name}, line {line}: {count:,} fields; a matrix has at most {MAX_POINTS:,} points"
        )
    return split_fields(text, delimiter, name, line)


def sniff_delimiter(text: str) -> str:
    outside = re.sub(r'"[^"]*"', "", text)
    return ";" if outside.count(";") > outside.count(",") else ","


def check_field_lengths(text: str, name: str, line: int) -> None:
    if len(text) > MAX_FIELD:
        longest = max(len(field) for field in re.split(r"[,;\t ]", text))
        if longest > MAX_FIELD:
            raise ValueError(
                f"{name}, line {line}: a field of {longest:,} characters; "
                f"fields may have at most {MAX_FIELD:,}"
            )


def parse_rows(
    rows: Iterable[Tuple[int, str]],
    delimiter: Optional[str],
    width: int,
    labels: Optional[List[str]],
    name: str,
    expected: str,
    max_rows: Optional[int] = None,
) -> np.ndarray:
    """The numbers of (line number, text) `rows`, parsed by numpy, `width` to a row; with
    `labels` a list, each row's first field is cut off and collected there. A decimal comma
    is read as a point outside comma-separated text."""
    numbered: List[int] = []
    skipped = labels is not None
    decimal_comma = delimiter != ","

    def texts() -> Iterator[str]:
        for current, text in rows:
            if max_rows is not None and len(numbered) == max_rows:
                raise ValueError(
                    f"{name}, line {current}: more rows than the {max_rows} "
                    f"columns; a distance matrix is square"
                )
            check_field_lengths(text, name, current)
            if labels is not None:
                label, text = split_label(text, delimiter, name, current)
                labels.append(label)
            if decimal_comma and "," in text:
                text = text.replace(",", ".")
            count = field_count(text, delimiter)
            if count != width:
                raise ValueError(
                    f"{name}, line {current}: {count + skipped} fields, expected "
                    f"{width + skipped}{expected}"
                )
            numbered.append(current)
            yield text

    try:
        return np.loadtxt(
            texts(), delimiter=delimiter, comments=None, quotechar=None, dtype=np.float64, ndmin=2
        )
    except ValueError as exc:
        match = re.search(
            r"could not convert string '(.*)' to float64 at row (\d+), "
            r"column (\d+)",
            str(exc),
        )
        if match is None:
            raise
        row = int(match.group(2))
        where = numbered[row] if row < len(numbered) else "?"
        raise ValueError(
            f"{name}, line {where}, column {int(match.group(3)) + skipped}: "
            f"{match.group(1)!r} is not a number"
        ) from None


def read_delimited(path: Source, delimiter: Optional[str] = ",") -> Result:
    """A square matrix, optionally with a first row and/or a first column of labels.

    delimiter: ",", ";", a tab, or None for runs of whitespace (R's write.table). With "," a
    file separated by semicolons is recognised (R's write.csv2); outside comma-separated files
    a decimal comma is read as a decimal point. The bulk is parsed by numpy.
    """
    with first_content_line(path) as (name, lines, line, first):
        check_field_lengths(first, name, line)
        if delimiter == ",":
            delimiter = sniff_delimiter(first)
        fields = _row_fields(first, delimiter, name, line)
        header = None
        # A first field alone that is not a number is a row label, not a header.
        if not all(is_number(cell) for cell in fields[1:]) or len(fields) == 1:
            check_not_mistyped(fields, name, line)
            header, header_line = fields, line
            try:
                line, first = next(lines)
            except StopIteration:
                raise ValueError(f"{name}: column labels but no rows") from None
            check_field_lengths(first, name, line)
            fields = _row_fields(first, delimiter, name, line)
        # A label column shows as a non-number first field, or as the diagonal's zero
        # standing second instead of first.
        has_names = not is_number(fields[0]) or (
            len(fields) > 1
            and float(fields[0]) != 0
            and is_number(fields[1])
            and float(fields[1]) == 0
        )
        width = len(fields) - has_names
        check_points(width, name, "a matrix of")
        row_labels: List[str] = []
        matrix = parse_rows(
            itertools.chain([(line, first)], lines),
            delimiter,
            width,
            row_labels if has_names else None,
            name,
            f" for a {width}x{width} matrix" + (" with a label column" if has_names else ""),
            max_rows=width,
        )
    if matrix.shape[0] != width:
        raise ValueError(
            f"{name}: {matrix.shape[0]} rows for a matrix of {width} columns; "
            f"a distance matrix is square"
        )
    names: Optional[List[str]] = row_labels if has_names else None
    if header is not None:
        if len(header) == width + 1:
            header = header[1:]
        if len(header) != width:
            raise ValueError(
                f"{name}, line {header_line}: {len(header)} column labels for {width} rows"
            )
        if names is not None and names != header:
            k = next(i for i, (a, b) in enumerate(zip(names, header)) if a != b)
            raise ValueError(
                f"{name}: row and column labels differ at position {k + 1}: "
                f"{names[k]!r} and {header[k]!r}"
            )
        names = header
    return matrix, names
