"""PHYLIP distance matrices."""

import warnings
from typing import Any, Iterator, List, Optional, Tuple

import numpy as np

from ._text import (
    Result,
    Source,
    check_points,
    content_lines,
    is_number,
    open_source,
    parse_number,
    source_name,
    text_lines,
)


def _values(text: str) -> Optional[np.ndarray]:
    """The numbers of `text` parsed by numpy, or None when a word is not a number."""
    if not text.strip():
        return np.empty(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            return np.fromstring(text, sep=" ")
        except (DeprecationWarning, ValueError):
            return None


class _SecondWord(ValueError):
    """A relaxed reading's name followed by a word that is not a number: the mark of a strict
    name with a space in it."""


def _phylip_rows(lines, n, strict, name):
    """Per taxon [name, line number, arrays of its distances, count, expected count].

    A taxon starts on a line whose distance count is not yet complete for the previous one.
    """
    taxa: List[Any] = []
    for number, text in lines:
        if taxa and taxa[-1][3] < taxa[-1][4]:
            values = _values(text)
            if values is not None:
                taxa[-1][2].append(values)
                taxa[-1][3] += values.size
                continue
        if len(taxa) == n:
            raise ValueError(f"{name}, line {number}: more rows than the {n} taxa announced")
        if strict:
            label, rest = text[:10].strip(), text[10:]
        else:
            parts = text.split(None, 1)
            label, rest = parts[0], (parts[1] if len(parts) > 1 else "")
        if not label:
            raise ValueError(f"{name}, line {number}: a row without a taxon name")
        values = _values(rest)
        if values is None:
            tokens = rest.split()
            where = f"{name}, line {number}, taxon {label!r}"
            if not strict and not is_number(tokens[0]):
                raise _SecondWord(f"{where}: {tokens[0]!r} is not a number")
            values = np.array([parse_number(token, where) for token in tokens])
        # Square rows need n distances, lower-triangular ones as many as taxa before them;
        # a first row with no distance on its line is the mark of the lower triangle.
        if not taxa:
            expected = n if values.size else 0
        else:
            expected = n if taxa[0][4] == n else len(taxa)
        taxa.append([label, number, [values], values.size, expected])
    if len(taxa) < n:
        raise ValueError(f"{name}: {n} taxa announced, {len(taxa)} found")
    return taxa


def _parse_row(arrays, expected, label, number, name):
    values = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
    if values.size != expected:
        raise ValueError(
            f"{name}, line {number}: taxon {label!r} has {values.size} "
            f"distances, expected {expected}"
        )
    return values


def _read_phylip_layout(lines, n, strict, name):
    taxa = _phylip_rows(lines, n, strict, name)
    lower = taxa[0][4] == 0 and n > 1
    matrix = np.zeros((n, n))
    for i, (label, number, texts, _, _) in enumerate(taxa):
        if lower:
            matrix[i, :i] = _parse_row(texts, i, label, number, name)
        else:
            matrix[i] = _parse_row(texts, n, label, number, name)
    if lower:
        matrix += matrix.T
    return matrix, [t[0] for t in taxa]


def _uncomputed(result: Result, name: str) -> Result:
    """Warns of -1, the mark PHYLIP's programs write for a distance they could not compute."""
    matrix, labels = result
    marked = np.argwhere(np.triu(matrix == -1, 1))
    if marked.size and labels is not None:
        i, j = (int(k) for k in marked[0])
        warnings.warn(
            f"{name}: the distance between {labels[i]!r} and {labels[j]!r} is -1, "
            f"PHYLIP's mark of a distance it could not compute ({len(marked)} such "
            f"pairs)",
            stacklevel=3,
        )
    return result


#: Bytes a PHYLIP file of N taxa may hold after its first line: this many per distance of a
#: square matrix, plus a name and a line end per taxon.
PHYLIP_BYTES_PER_DISTANCE = 40


class _Replay:
    """The lines after the first, read as the parse asks for them and kept for a second
    reading, refused once they exceed what N taxa can need."""

    def __init__(self, lines: Iterator[Tuple[int, str]], n: int, name: str):
        self.source = lines
        self.kept: List[Tuple[int, str]] = []
        self.budget = PHYLIP_BYTES_PER_DISTANCE * n * n + 1024 * n
        self.used = 0
        self.name = name

    def __iter__(self) -> Iterator[Tuple[int, str]]:
        yield from self.kept
        for number, text in self.source:
            self.used += len(text) + 1
            if self.used > self.budget:
                raise ValueError(
                    f"{self.name}, line {number}: more than {self.budget:,} bytes "
                    f"after the first line; {PHYLIP_BYTES_PER_DISTANCE} a "
                    f"distance is the most a PHYLIP matrix may use"
                )
            self.kept.append((number, text))
            yield number, text


def read_phylip(path: Source, names: str = "auto") -> Result:
    """A PHYLIP distance matrix: the count N, then per taxon a name and its distances.

    Square and lower-triangular (no diagonal) layouts; rows may wrap onto following lines.
    names: "strict" (the first 10 characters, spaces allowed), "relaxed" (the first word),
    or "auto": relaxed where that reads the whole file, else strict. The first line is
    checked before anything else is read, and the rest may take at most
    PHYLIP_BYTES_PER_DISTANCE * N**2 + 1024 * N bytes.
    """
    name = source_name(path)
    with open_source(path) as stream:
        return _read_stream(content_lines(text_lines(stream, name)), names, name)


def _read_stream(lines: Iterator[Tuple[int, str]], names: str, name: str) -> Result:
    try:
        first_line, first = next(lines)
    except StopIteration:
        raise ValueError(f"{name}: empty file") from None
    words = first.split()
    if len(words) != 1 or not words[0].isdigit():
        raise ValueError(
            f"{name}, line {first_line}: expected the number of taxa, got {first.strip()!r}"
        )
    n = int(words[0])
    check_points(n, name, "announces")
    if n < 1:
        raise ValueError(f"{name}, line {first_line}: announces no taxa")
    rest = _Replay(lines, n, name)
    if names != "auto":
        return _uncomputed(_read_phylip_layout(rest, n, names == "strict", name), name)
    try:
        return _uncomputed(_read_phylip_layout(rest, n, False, name), name)
    except ValueError as relaxed_error:
        try:
            return _uncomputed(_read_phylip_layout(rest, n, True, name), name)
        except ValueError as strict_error:
            # The strict reading has the telling message where the relaxed one met the mark
            # of strict names.
            chosen = strict_error if isinstance(relaxed_error, _SecondWord) else relaxed_error
            raise chosen from None
