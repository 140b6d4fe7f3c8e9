"""PHYLIP distance matrices."""

import warnings
from typing import Optional

import numpy as np

from ._text import (Result, Source, check_points, content_lines, open_source, parse_number,
                    source_name, text_lines)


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


def _phylip_rows(lines, n, strict, name):
    """Per taxon [name, line number, arrays of its distances, count, expected count].

    A taxon starts on a line whose distance count is not yet complete for the previous one.
    """
    taxa = []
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
            for token in rest.split():
                parse_number(token, f"{name}, line {number}, taxon {label!r}")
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
        raise ValueError(f"{name}, line {number}: taxon {label!r} has {values.size} "
                         f"distances, expected {expected}")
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
        warnings.warn(f"{name}: the distance between {labels[i]!r} and {labels[j]!r} is -1, "
                      f"PHYLIP's mark of a distance it could not compute ({len(marked)} such "
                      f"pairs)", stacklevel=3)
    return result


def read_phylip(path: Source, names: str = "auto") -> Result:
    """A PHYLIP distance matrix: the count N, then per taxon a name and its distances.

    Square and lower-triangular (no diagonal) layouts; rows may wrap onto following lines.
    names: "strict" (the first 10 characters, spaces allowed), "relaxed" (the first word),
    or "auto": relaxed where that reads the whole file, else strict.
    """
    name = source_name(path)
    with open_source(path) as stream:
        lines = list(content_lines(text_lines(stream, name)))
    if not lines:
        raise ValueError(f"{name}: empty file")
    first_line, first = lines[0]
    words = first.split()
    if len(words) != 1 or not words[0].isdigit():
        raise ValueError(f"{name}, line {first_line}: expected the number of taxa, "
                         f"got {first.strip()!r}")
    n = int(words[0])
    check_points(n, name, "announces")
    if n < 1:
        raise ValueError(f"{name}, line {first_line}: announces no taxa")
    if names != "auto":
        return _uncomputed(_read_phylip_layout(lines[1:], n, names == "strict", name), name)
    try:
        return _uncomputed(_read_phylip_layout(lines[1:], n, False, name), name)
    except ValueError as relaxed_error:
        try:
            return _uncomputed(_read_phylip_layout(lines[1:], n, True, name), name)
        except ValueError as strict_error:
            # A word that is not a number right after the first is the mark of strict
            # names with spaces; the strict reading then has the telling message.
            chosen = strict_error if "is not a number" in str(relaxed_error) else relaxed_error
            raise chosen from None
