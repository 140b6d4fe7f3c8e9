"""Coordinates, one point a row: .npy, or delimited text with optional column names and an
optional first column of point labels."""

import itertools
from typing import Any, List, Optional

from ._text import Result, Source, first_content_line, is_number, source_name
from .delimited import (
    check_field_lengths,
    check_not_mistyped,
    field_count,
    parse_rows,
    sniff_delimiter,
    split_fields,
)
from .npy import read_npy

#: The most coordinates a point may have.
MAX_DIMENSIONS = 1 << 16


def read_delimited_points(path: Source, delimiter: Optional[str] = ",") -> Result:
    """An (N, d) array of coordinates and the labels of its first column, if it has one.

    A first line with a field that is not a number (the first field aside) names the columns
    and is skipped; a first field that is not a number labels its row.
    """
    with first_content_line(path) as (name, lines, line, first):
        if delimiter == ",":
            delimiter = sniff_delimiter(first)

        def row_fields(text: str, number: int) -> List[str]:
            check_field_lengths(text, name, number)
            count = field_count(text, delimiter)
            if count > MAX_DIMENSIONS + 1:
                raise ValueError(
                    f"{name}, line {number}: {count:,} fields; a point has at "
                    f"most {MAX_DIMENSIONS:,} coordinates"
                )
            return split_fields(text, delimiter, name, number)

        cells = row_fields(first, line)
        if (
            not all(is_number(cell) for cell in cells[1:])
            or len(cells) == 1
            and not is_number(cells[0])
        ):
            check_not_mistyped(cells, name, line)
            try:
                line, first = next(lines)
            except StopIteration:
                raise ValueError(f"{name}: column names but no rows") from None
            cells = row_fields(first, line)
        has_labels = not is_number(cells[0])
        width = len(cells) - has_labels
        if width < 1:
            raise ValueError(f"{name}, line {line}: a label but no coordinates")
        labels: Optional[List[Any]] = [] if has_labels else None
        points = parse_rows(
            itertools.chain([(line, first)], lines),
            delimiter,
            width,
            labels,
            name,
            f" as on line {line}",
        )
    return points, labels


def read_points(path: Source, fmt: str) -> Result:
    """Coordinates from `path` in format `fmt`: npy, or csv, tsv or table text."""
    if fmt == "npy":
        return read_npy(path)
    if fmt in ("csv", "tsv", "table"):
        return read_delimited_points(path, {"csv": ",", "tsv": "\t", "table": None}[fmt])
    raise ValueError(
        f"{source_name(path)}: --points reads .npy, .csv, .tsv or text tables; got {fmt}"
    )
