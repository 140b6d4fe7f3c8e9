"""Readers for the input files the command line takes.

Each returns (data, labels) ready for `embed`; faults raise ValueError with the file
position where they are.
"""

import csv
from pathlib import Path

import numpy as np

import __kelvaran_embedding as ke

from ._deps import require

FORMATS = ("npy", "csv", "tsv", "phylip", "edgelist", "graphml", "gml")
_BY_SUFFIX = {
    ".npy": "npy", ".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".phy": "phylip",
    ".phylip": "phylip", ".dist": "phylip", ".edgelist": "edgelist", ".edges": "edgelist",
    ".graphml": "graphml", ".gml": "gml",
}


def guess_format(path):
    """The input format named by the file's extension."""
    suffix = Path(path).suffix.lower()
    if suffix not in _BY_SUFFIX:
        raise ValueError(f"cannot tell the format of {path} from its extension; "
                         f"give --input-format ({', '.join(FORMATS)})")
    return _BY_SUFFIX[suffix]


def _number(text, where):
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{where}: {text!r} is not a number") from None


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_npy(path):
    try:
        arr = np.load(path, allow_pickle=False)
    except ValueError as exc:
        raise ValueError(f"{path}: not a numeric .npy array ({exc})") from None
    return arr, None


def read_delimited(path, delimiter):
    """A square matrix, optionally with a first row and/or a first column of labels."""
    with open(path, newline="", encoding="utf-8") as handle:
        rows = [(n, [cell.strip() for cell in row])
                for n, row in enumerate(csv.reader(handle, delimiter=delimiter), 1)
                if any(cell.strip() for cell in row)]
    if not rows:
        raise ValueError(f"{path}: no data")
    header = None
    # A first field alone that is not a number is a row label, not a header.
    if not all(_is_number(cell) for cell in rows[0][1][1:]):
        header = rows[0][1]
        rows = rows[1:]
    # A label column shows as a non-number in the first field, or as one field more than rows.
    has_names = bool(rows) and (any(not _is_number(row[0]) for _, row in rows if row)
                                or all(len(row) == len(rows) + 1 for _, row in rows))
    names = [row[0] for _, row in rows] if has_names else None
    width = len(rows) + (1 if has_names else 0)
    matrix = []
    for line, row in rows:
        if len(row) != width:
            raise ValueError(f"{path}, line {line}: {len(row)} fields, expected {width} "
                             f"for a {len(rows)}x{len(rows)} matrix"
                             + (" with a label column" if has_names else ""))
        cells = row[1:] if has_names else row
        matrix.append([_number(c, f"{path}, line {line}, column {k + 1 + has_names}")
                       for k, c in enumerate(cells)])
    if header is not None:
        if len(header) == len(rows) + 1:
            header = header[1:]
        if len(header) != len(rows):
            raise ValueError(f"{path}, line 1: {len(header)} column labels for {len(rows)} rows")
        if names is not None and names != header:
            k = next(i for i, (a, b) in enumerate(zip(names, header)) if a != b)
            raise ValueError(f"{path}: row and column labels differ at position {k + 1}: "
                             f"{names[k]!r} and {header[k]!r}")
        names = header
    return np.array(matrix, dtype=np.float64).reshape(len(rows), len(rows)), names


def read_phylip(path):
    """A square PHYLIP distance matrix: the count N, then per taxon a name and N distances.

    Names are the first whitespace-separated word of a row (relaxed PHYLIP); a row's
    distances may wrap onto following lines.
    """
    lines = [(n, line.split()) for n, line in
             enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1) if line.strip()]
    if not lines:
        raise ValueError(f"{path}: empty file")
    first_line, first = lines[0]
    if len(first) != 1 or not first[0].isdigit():
        raise ValueError(f"{path}, line {first_line}: expected the number of taxa, "
                         f"got {' '.join(first)!r}")
    n = int(first[0])
    names, matrix = [], []
    pending = lines[1:]
    pos = 0
    for taxon in range(n):
        if pos >= len(pending):
            raise ValueError(f"{path}: {n} taxa announced, {taxon} found")
        line, words = pending[pos]
        pos += 1
        names.append(words[0])
        row = [_number(w, f"{path}, line {line}") for w in words[1:]]
        while len(row) < n and pos < len(pending) and all(_is_number(w) for w in pending[pos][1]):
            line, words = pending[pos]
            pos += 1
            row.extend(_number(w, f"{path}, line {line}") for w in words)
        if len(row) != n:
            raise ValueError(f"{path}, line {line}: taxon {names[-1]!r} has {len(row)} "
                             f"distances, expected {n}")
        matrix.append(row)
    if pos < len(pending):
        raise ValueError(f"{path}, line {pending[pos][0]}: more rows than the {n} taxa announced")
    return np.array(matrix, dtype=np.float64).reshape(n, n), names


def read_edgelist(path):
    """A graph as lines 'u v [anything]'; '#' starts a comment; extra fields are ignored.

    Vertices are numbered in order of first appearance; names that are all integers stay ints.
    """
    pairs = []
    for line_no, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) < 2:
            raise ValueError(f"{path}, line {line_no}: expected two vertices, got {line.strip()!r}")
        pairs.append((words[0], words[1]))
    if not pairs:
        raise ValueError(f"{path}: no edges")
    if all(w.lstrip("-").isdigit() for pair in pairs for w in pair):
        pairs = [(int(u), int(v)) for u, v in pairs]
    index = {}
    for u, v in pairs:
        index.setdefault(u, len(index))
        index.setdefault(v, len(index))
    graph = ke.Graph()
    for u, v in pairs:
        if u != v:
            graph.add_edge(index[u], index[v])
    if len(graph.adj_list()) != len(index):
        lone = next(name for name, i in index.items() if i not in graph.adj_list())
        raise ValueError(f"{path}: vertex {lone!r} has only a loop; graph is disconnected")
    return graph, list(index)


def read_networkx(path, fmt):
    nx = require("networkx", f"to read {fmt.upper()} files")
    reader = nx.read_graphml if fmt == "graphml" else nx.read_gml
    try:
        graph = reader(path)
    except nx.NetworkXError as exc:
        raise ValueError(f"{path}: {exc}") from None
    return graph, None


def read_input(path, fmt=None):
    """(data, labels) from `path`, in format `fmt` or the one its extension names."""
    fmt = fmt or guess_format(path)
    if fmt == "npy":
        return read_npy(path)
    if fmt in ("csv", "tsv"):
        return read_delimited(path, "," if fmt == "csv" else "\t")
    if fmt == "phylip":
        return read_phylip(path)
    if fmt == "edgelist":
        return read_edgelist(path)
    if fmt in ("graphml", "gml"):
        return read_networkx(path, fmt)
    raise ValueError(f"unknown input format {fmt!r}; known: {', '.join(FORMATS)}")
