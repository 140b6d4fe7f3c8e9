"""Readers for the input files the command line takes.

Each returns (data, labels) ready for `embed`; faults raise ValueError with the file
position where they are. Sizes a file claims are checked before anything is allocated, and
text is read line by line with a cap on the line length, so /dev/zero or a stray binary file
ends in one error rather than in exhausted memory.
"""

import ast
import contextlib
import io
import itertools
import os
import re
import shlex
import sys
import warnings
from pathlib import Path
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

import __kelvaran_embedding as ke

from ._deps import require
from ._input import weighted_metric

FORMATS = ("npy", "csv", "tsv", "table", "phylip", "phylip-strict", "phylip-relaxed",
           "edgelist", "graphml", "gml", "wordnet")
_BY_SUFFIX = {
    ".npy": "npy", ".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".phy": "phylip",
    ".phylip": "phylip", ".dist": "phylip", ".edgelist": "edgelist", ".edges": "edgelist",
    ".graphml": "graphml", ".gml": "gml", ".noun": "wordnet",
}
#: Extensions too vague to name a format: the content tells.
_SNIFFED = ("", ".txt", ".dat", ".data")
#: The most points a distance matrix may have: the construction's own limit.
MAX_POINTS = 16384
#: Longest line read; a full row of MAX_POINTS distances in 17 digits is about 300 KB.
MAX_LINE = 1 << 24
#: Longest single field, the limit Python's csv module has always applied.
MAX_FIELD = 131072
#: Deepest nesting of GML lists; networkx's parser recurses once per level.
MAX_GML_DEPTH = 200

Source = Union[str, os.PathLike]
Result = Tuple[Any, Optional[List[Any]]]


def _name(path: Source) -> str:
    return "<stdin>" if str(path) == "-" else str(path)


_STDIN: dict = {}


def _stdin() -> BinaryIO:
    """Standard input as one buffered stream that can be peeked at and is never closed."""
    raw = sys.stdin.buffer
    if hasattr(raw, "peek"):
        return raw
    if _STDIN.get("raw") is not raw:
        _STDIN.update(raw=raw, stream=io.BufferedReader(raw))  # type: ignore[type-var]
    return _STDIN["stream"]


def _open(path: Source):
    if str(path) == "-":
        return contextlib.nullcontext(_stdin())
    return open(path, "rb")


def _lines(stream: BinaryIO, name: str) -> Iterator[Tuple[int, str]]:
    """(line number, text without its end) of every line, refusing what is not text."""
    for number in itertools.count(1):
        raw = stream.readline(MAX_LINE + 1)
        if not raw:
            return
        if b"\0" in raw:
            raise ValueError(f"{name}, line {number}: contains NUL bytes; not a text file")
        if len(raw) > MAX_LINE:
            raise ValueError(f"{name}, line {number}: longer than {MAX_LINE:,} bytes; "
                             f"is this a text file?")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError(f"{name}, line {number}: not UTF-8 text ({exc.reason} at byte "
                             f"{exc.start})") from None
        if number == 1:
            text = text.lstrip("\ufeff")
        yield number, text.rstrip("\r\n")


def _content(lines):
    return ((n, text) for n, text in lines if text.strip())


def _number(text: str, where: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{where}: {text!r} is not a number") from None


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _check_points(n: int, name: str, what: str) -> None:
    if n > MAX_POINTS:
        raise ValueError(f"{name}: {what} {n:,} points; kelvaran embeds at most "
                         f"{MAX_POINTS:,}")


def guess_format(path: Source) -> str:
    """The input format named by the file's extension."""
    suffix = Path(path).suffix.lower()
    if suffix not in _BY_SUFFIX:
        raise ValueError(f"cannot tell the format of {path} from its extension; "
                         f"give --input-format ({', '.join(FORMATS)})")
    return _BY_SUFFIX[suffix]


# ---------------------------------------------------------------- .npy

def read_npy(path: Source) -> Result:
    """A numeric .npy array, its header checked against the bytes that follow it."""
    name = _name(path)
    with _open(path) as stream:
        try:
            version = np.lib.format.read_magic(stream)
            reader = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                      else np.lib.format.read_array_header_2_0)
            shape, fortran, dtype = reader(stream)
        except (ValueError, EOFError) as exc:
            raise ValueError(f"{name}: not a .npy file ({exc})") from None
        if dtype.hasobject:
            raise ValueError(f"{name}: holds Python objects; save real numbers instead")
        cells = 1
        for extent in shape:
            cells *= extent
        if cells > MAX_POINTS ** 2:
            raise ValueError(f"{name}: header claims {cells:,} cells; a matrix of "
                             f"{MAX_POINTS:,} points has {MAX_POINTS ** 2:,}")
        if len(shape) == 2 and shape[0] == shape[1]:
            _check_points(shape[0], name, "a matrix of")
        size = cells * dtype.itemsize
        if str(path) != "-" and os.path.isfile(path):
            left = os.path.getsize(path) - stream.tell()
            if size > left:
                raise ValueError(f"{name}: header claims {cells:,} cells ({size:,} bytes) but "
                                 f"only {left:,} bytes follow it")
        # Read straight into the array: no chunk list, no joined copy.
        arr = np.empty(cells, dtype=dtype)
        view = memoryview(arr.view(np.uint8))  # type: ignore[arg-type]
        got = 0
        while got < size:
            read = stream.readinto(view[got:min(size, got + (1 << 26))])
            if not read:
                break
            got += read
        if got != size:
            raise ValueError(f"{name}: header claims {cells:,} cells ({size:,} bytes); "
                             f"{got:,} bytes follow it")
    arr = arr.reshape(shape, order="F" if fortran else "C")
    return arr, None


# ---------------------------------------------------------------- delimited matrices

def _split_quoted(text: str, name: str, line: int) -> Tuple[str, str]:
    """(the quoted field at the start of `text`, unquoted; the text after it)."""
    end = 1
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
    return text[1:q].replace('""', '"').replace('\\"', '"'), text[q + 1:]


def _fields(text: str, delimiter: Optional[str], name: str, line: int) -> List[str]:
    """All fields of a line, quotes honoured (a header or a first row; never the bulk)."""
    if delimiter is None:
        try:
            return shlex.split(text, posix=True)
        except ValueError as exc:
            raise ValueError(f"{name}, line {line}: {exc}") from None
    fields = []
    rest = text
    while True:
        rest = rest.strip(" ")
        if rest.startswith('"'):
            field, rest = _split_quoted(rest, name, line)
            fields.append(field)
            rest = rest.strip(" ")
            if rest and not rest.startswith(delimiter):
                raise ValueError(f"{name}, line {line}: text after a closing quote")
        else:
            field, _, tail = rest.partition(delimiter)
            fields.append(field.strip())
            rest = delimiter + tail if _ else ""
        if not rest:
            return fields
        rest = rest[1:]


def _split_label(text: str, delimiter: Optional[str], name: str,
                 line: int) -> Tuple[str, str]:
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


def _sniff_delimiter(text: str) -> str:
    outside = re.sub(r'"[^"]*"', "", text)
    return ";" if outside.count(";") > outside.count(",") else ","


def _check_field_lengths(text: str, name: str, line: int) -> None:
    if len(text) > MAX_FIELD:
        longest = max(len(field) for field in re.split(r"[,;\t ]", text))
        if longest > MAX_FIELD:
            raise ValueError(f"{name}, line {line}: a field of {longest:,} characters; "
                             f"fields may have at most {MAX_FIELD:,}")


def read_delimited(path: Source, delimiter: Optional[str] = ",") -> Result:
    """A square matrix, optionally with a first row and/or a first column of labels.

    delimiter: ",", ";", a tab, or None for runs of whitespace (R's write.table). With "," a
    file separated by semicolons is recognised (R's write.csv2); outside comma-separated files
    a decimal comma is read as a decimal point. The bulk is parsed by numpy.
    """
    name = _name(path)
    with _open(path) as stream:
        lines = _content(_lines(stream, name))
        try:
            line, first = next(lines)
        except StopIteration:
            raise ValueError(f"{name}: no data") from None
        _check_field_lengths(first, name, line)
        if delimiter == ",":
            delimiter = _sniff_delimiter(first)
        fields = _fields(first, delimiter, name, line)
        header = None
        # A first field alone that is not a number is a row label, not a header.
        if not all(_is_number(cell) for cell in fields[1:]) or len(fields) == 1:
            header, header_line = fields, line
            try:
                line, first = next(lines)
            except StopIteration:
                raise ValueError(f"{name}: column labels but no rows") from None
            _check_field_lengths(first, name, line)
            fields = _fields(first, delimiter, name, line)
        # A label column shows as a non-number first field, or as the diagonal's zero
        # standing second instead of first.
        has_names = not _is_number(fields[0]) or (
            len(fields) > 1 and float(fields[0]) != 0 and _is_number(fields[1])
            and float(fields[1]) == 0)
        width = len(fields) - has_names
        _check_points(width, name, "a matrix of")
        names: Optional[List[str]] = [] if has_names else None
        decimal_comma = delimiter != ","

        def rows():
            for current, text in itertools.chain([(line, first)], lines):
                _check_field_lengths(text, name, current)
                if has_names:
                    label, text = _split_label(text, delimiter, name, current)
                    names.append(label)
                if decimal_comma and "," in text:
                    text = text.replace(",", ".")
                count = (len(text.split()) if delimiter is None
                         else text.count(delimiter) + 1)
                if count != width:
                    raise ValueError(f"{name}, line {current}: {count + has_names} fields, "
                                     f"expected {width + has_names} for a {width}x{width} "
                                     f"matrix" + (" with a label column" if has_names else ""))
                numbered.append(current)
                yield text

        numbered: List[Any] = []
        try:
            matrix = np.loadtxt(rows(), delimiter=delimiter, comments=None, quotechar=None,
                                dtype=np.float64, ndmin=2)
        except ValueError as exc:
            match = re.search(r"could not convert string '(.*)' to float64 at row (\d+), "
                              r"column (\d+)", str(exc))
            if match is None:
                raise
            row = int(match.group(2))
            where = numbered[row] if row < len(numbered) else "?"
            raise ValueError(f"{name}, line {where}, column {int(match.group(3)) + has_names}: "
                             f"{match.group(1)!r} is not a number") from None
    if matrix.shape[0] != width:
        raise ValueError(f"{name}: {matrix.shape[0]} rows for a matrix of {width} columns; "
                         f"a distance matrix is square")
    if header is not None:
        if len(header) == width + 1:
            header = header[1:]
        if len(header) != width:
            raise ValueError(f"{name}, line {header_line}: {len(header)} column labels for "
                             f"{width} rows")
        if names is not None and names != header:
            k = next(i for i, (a, b) in enumerate(zip(names, header)) if a != b)
            raise ValueError(f"{name}: row and column labels differ at position {k + 1}: "
                             f"{names[k]!r} and {header[k]!r}")
        names = header
    return matrix, names


# ---------------------------------------------------------------- PHYLIP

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
                _number(token, f"{name}, line {number}, taxon {label!r}")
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
    name = _name(path)
    with _open(path) as stream:
        lines = list(_content(_lines(stream, name)))
    if not lines:
        raise ValueError(f"{name}: empty file")
    first_line, first = lines[0]
    words = first.split()
    if len(words) != 1 or not words[0].isdigit():
        raise ValueError(f"{name}, line {first_line}: expected the number of taxa, "
                         f"got {first.strip()!r}")
    n = int(words[0])
    _check_points(n, name, "announces")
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


# ---------------------------------------------------------------- graphs

def _edge_weight(fields: List[str], rest: str) -> Optional[float]:
    """The weight of an edge-list line: a number third, or networkx's {'weight': w}."""
    if len(fields) < 3:
        return None
    if _is_number(fields[2]):
        return float(fields[2])
    if rest.lstrip().startswith("{"):
        try:
            data = ast.literal_eval(rest.strip())
        except (ValueError, SyntaxError):
            return None
        weight = data.get("weight") if isinstance(data, dict) else None
        if isinstance(weight, (int, float)) and not isinstance(weight, bool):
            return float(weight)
    return None


def read_edgelist(path: Source) -> Result:
    """A graph as lines 'u v [weight]'; '#' starts a comment.

    Vertices are numbered in order of first appearance; names that are all integers stay
    ints. When every line has a numeric third field (or networkx's {'weight': w}) the graph
    is weighted and its shortest-path lengths are returned as distances; a third field on
    only some lines, or not a number, gives a warning and unit lengths.
    """
    name = _name(path)
    pairs, weights, unweighted = [], [], None
    with _open(path) as stream:
        for line_no, line in _lines(stream, name):
            text = line.split("#", 1)[0]
            fields = text.split(None, 2)
            if not fields:
                continue
            if len(fields) < 2:
                raise ValueError(f"{name}, line {line_no}: expected two vertices, "
                                 f"got {line.strip()!r}")
            pairs.append((fields[0], fields[1]))
            weight = _edge_weight(text.split(), fields[2] if len(fields) > 2 else "")
            weights.append(weight)
            if weight is None and unweighted is None:
                unweighted = (line_no, fields[2] if len(fields) > 2 else None)
    if not pairs:
        raise ValueError(f"{name}: no edges")
    nodes: List[Tuple[Any, Any]] = list(pairs)
    if all(w.lstrip("-").isdigit() for pair in pairs for w in pair):
        nodes = [(int(u), int(v)) for u, v in pairs]
    index: Dict[Any, int] = {}
    for u, v in nodes:
        index.setdefault(u, len(index))
        index.setdefault(v, len(index))
    labels = list(index)
    weighted = [w for w in weights if w is not None]
    if weighted and unweighted is not None or unweighted is not None and unweighted[1]:
        line_no, field = unweighted
        what = f"{field!r} is not a weight" if field else "no weight"
        warnings.warn(f"{name}, line {line_no}: {what}; ignoring the third column, every "
                      f"edge has length 1", stacklevel=2)
    elif weighted:
        rows = np.array([index[u] for u, _ in nodes])
        cols = np.array([index[v] for _, v in nodes])
        try:
            return weighted_metric(len(labels), rows, cols, np.array(weighted)), labels
        except ValueError as exc:
            raise ValueError(f"{name}: {exc}") from None
    graph = ke.Graph()
    for u, v in nodes:
        if u != v:
            graph.add_edge(index[u], index[v])
    if len(graph.adj_list()) != len(index):
        lone = next(label for label, i in index.items() if i not in graph.adj_list())
        raise ValueError(f"{name}: vertex {lone!r} has only a loop; graph is disconnected")
    return graph, labels


def _gml_depth(data: bytes) -> int:
    depth = deepest = 0
    for token in re.finditer(rb'"[^"]*"|\[|\]', data):
        if token.group() == b"[":
            depth += 1
            deepest = max(deepest, depth)
        elif token.group() == b"]":
            depth -= 1
    return deepest


def read_networkx(path: Source, fmt: str) -> Result:
    """A GraphML or GML graph through networkx, after checks its parsers do not make."""
    nx = require("networkx", f"to read {fmt.upper()} files")
    name = _name(path)
    with _open(path) as stream:
        data = stream.read(65536)
        if b"\0" in data and not data.startswith((b"\xff\xfe", b"\xfe\xff")):
            raise ValueError(f"{name}: contains NUL bytes; not a text file")
        data += stream.read(MAX_LINE * 16 + 1 - len(data))
    if len(data) > MAX_LINE * 16:
        raise ValueError(f"{name}: larger than {MAX_LINE * 16:,} bytes")
    if not data.strip():
        raise ValueError(f"{name}: empty file")
    if fmt == "gml":
        depth = _gml_depth(data)
        if depth > MAX_GML_DEPTH:
            raise ValueError(f"{name}: lists nested {depth} deep; at most {MAX_GML_DEPTH}")
        try:
            graph = nx.parse_gml(data.decode("utf-8").splitlines())
        except UnicodeDecodeError as exc:
            raise ValueError(f"{name}: not UTF-8 text ({exc.reason})") from None
        except (nx.NetworkXError, ValueError, KeyError, RecursionError) as exc:
            raise ValueError(f"{name}: not a GML graph ({exc})") from None
        return graph, None
    from xml.etree.ElementTree import ParseError

    try:
        graph = nx.parse_graphml(data)
    except ParseError as exc:
        raise ValueError(f"{name}: not XML ({exc})") from None
    except (nx.NetworkXError, ValueError, KeyError, RecursionError) as exc:
        raise ValueError(f"{name}: not a GraphML graph ({exc})") from None
    return graph, None


# ---------------------------------------------------------------- dispatch

def _head(path: Source) -> bytes:
    if str(path) == "-":
        return _stdin().peek(4096)[:4096]  # type: ignore[attr-defined]
    with open(path, "rb") as stream:
        return stream.read(4096)


def sniff_format(path: Source) -> str:
    """The format of input without a telling extension, from its first bytes."""
    head = _head(path)
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if b"\0" in head:
        raise ValueError(f"{_name(path)}: contains NUL bytes; not a text file")
    text = head.decode("utf-8", "replace").lstrip("\ufeff")
    first = next((line for line in text.splitlines() if line.strip()), "")
    words = first.split()
    if len(words) == 1 and words[0].isdigit():
        return "phylip"
    if text.lstrip().startswith("<"):
        return "graphml"
    if ";" in first or "," in first:
        return "csv"
    if "\t" in first.strip():
        return "tsv"
    if len(words) > 1:
        return "table"
    raise ValueError(f"cannot tell the format of {_name(path)}; give --input-format "
                     f"({', '.join(FORMATS)}) or --graph")


# ---------------------------------------------------------------- WordNet

#: Pointer symbols of a noun synset's hypernyms: ordinary and instance.
_HYPERNYMS = (b"@", b"@i")


def read_wordnet(path: Source) -> Result:
    """The WordNet noun hypernym graph of a `data.noun` file (or a folder holding one): one
    vertex per synset, labelled `word.offset` by its first word, and one edge per hypernym
    pointer (`@` or `@i`) to another noun synset. Lines beginning with spaces (the licence)
    are skipped."""
    name = _name(path)
    if str(path) != "-" and os.path.isdir(path):
        path = os.path.join(path, "data.noun")
        name = str(path)
    offsets: Dict[bytes, int] = {}
    labels: List[str] = []
    edges: List[Tuple[bytes, bytes]] = []
    with _open(path) as stream:
        for number, line in enumerate(stream, 1):
            if len(line) > MAX_LINE:
                raise ValueError(f"{name}, line {number}: longer than {MAX_LINE:,} bytes")
            if line.startswith(b" ") or not line.strip():
                continue
            fields = line.split(b"|", 1)[0].split()
            try:
                words = int(fields[3], 16)
                pointer_at = 4 + 2 * words
                pointers = int(fields[pointer_at])
                offset = fields[0]
                word = fields[4].decode("utf-8", "replace")
            except (IndexError, ValueError):
                raise ValueError(f"{name}, line {number}: not a WordNet data line") from None
            if offset in offsets:
                raise ValueError(f"{name}, line {number}: synset {offset.decode()} twice")
            offsets[offset] = len(labels)
            labels.append(f"{word}.{offset.decode()}")
            for k in range(pointers):
                symbol, target, pos = fields[pointer_at + 1 + 4 * k: pointer_at + 4 + 4 * k]
                if symbol in _HYPERNYMS and pos == b"n":
                    edges.append((offset, target))
    if not labels:
        raise ValueError(f"{name}: no synsets")
    graph = ke.Graph()
    for u, v in edges:
        if v not in offsets:
            raise ValueError(f"{name}: synset {u.decode()} points to {v.decode()}, which the "
                             f"file does not hold")
        graph.add_edge(offsets[u], offsets[v])
    isolated = len(labels) - len(graph.adj_list())
    if isolated:
        raise ValueError(f"{name}: {isolated} synsets have no hypernym link; graph is "
                         f"disconnected")
    return graph, labels


def read_input(path: Source, fmt: Optional[str] = None) -> Result:
    """(data, labels) from `path` ("-" for standard input), in format `fmt`, else the one
    its extension names; with no extension, .txt, .dat or .data, the one its first bytes show."""
    if fmt is None:
        suffix = "" if str(path) == "-" else Path(path).suffix.lower()
        if suffix in _BY_SUFFIX:
            fmt = _BY_SUFFIX[suffix]
        elif suffix in _SNIFFED:
            fmt = sniff_format(path)
        else:
            fmt = guess_format(path)
    if fmt == "npy":
        return read_npy(path)
    if fmt in ("csv", "tsv", "table"):
        return read_delimited(path, {"csv": ",", "tsv": "\t", "table": None}[fmt])
    if fmt.startswith("phylip"):
        return read_phylip(path, fmt.partition("-")[2] or "auto")
    if fmt == "edgelist":
        return read_edgelist(path)
    if fmt in ("graphml", "gml"):
        return read_networkx(path, fmt)
    if fmt == "wordnet":
        return read_wordnet(path)
    raise ValueError(f"unknown input format {fmt!r}; known: {', '.join(FORMATS)}")
