"""Readers for the input files the command line takes.

Each returns (data, labels) ready for `embed`; faults raise ValueError with the file
position where they are. Sizes a file claims are checked before anything is allocated, and
text is read line by line with a cap on the line length, so /dev/zero or a stray binary file
ends in one error rather than in exhausted memory.
"""

from pathlib import Path
from typing import Optional, Tuple

from ._text import (
    MAX_FIELD,
    MAX_LINE,
    MAX_POINTS,
    Result,
    Source,
    is_number,
    open_source,
    recording,
    source_name,
    stdin_stream,
)
from .delimited import read_delimited
from .edgelist import read_edgelist
from .graph_files import MAX_GML_DEPTH, read_networkx
from .npy import read_npy
from .phylip import read_phylip
from .points import MAX_DIMENSIONS, read_points
from .wordnet import read_wordnet

__all__ = [
    "FORMATS",
    "MAX_DIMENSIONS",
    "MAX_FIELD",
    "MAX_GML_DEPTH",
    "MAX_LINE",
    "MAX_POINTS",
    "guess_format",
    "read_delimited",
    "read_edgelist",
    "read_input",
    "read_networkx",
    "read_npy",
    "read_phylip",
    "read_points",
    "read_points_input",
    "read_wordnet",
    "recording",
    "sniff_format",
]

FORMATS = (
    "npy",
    "csv",
    "tsv",
    "table",
    "phylip",
    "phylip-strict",
    "phylip-relaxed",
    "edgelist",
    "graphml",
    "gml",
    "wordnet",
)
_BY_SUFFIX = {
    ".npy": "npy",
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".phy": "phylip",
    ".phylip": "phylip",
    ".dist": "phylip",
    ".edgelist": "edgelist",
    ".edges": "edgelist",
    ".graphml": "graphml",
    ".gml": "gml",
    ".noun": "wordnet",
}
#: Extensions too vague to name a format: the content tells.
_SNIFFED = ("", ".txt", ".dat", ".data")


def guess_format(path: Source) -> str:
    """The input format named by the file's extension."""
    suffix = Path(path).suffix.lower()
    if suffix not in _BY_SUFFIX:
        raise ValueError(
            f"cannot tell the format of {path} from its extension; "
            f"give --input-format ({', '.join(FORMATS)})"
        )
    return _BY_SUFFIX[suffix]


def _head(path: Source) -> bytes:
    if str(path) == "-":
        return stdin_stream().peek(4096)[:4096]  # type: ignore[attr-defined]
    with open_source(path) as stream:
        return stream.read(4096)


def sniff_format(path: Source) -> str:
    """The format of input without a telling extension, from its first bytes."""
    head = _head(path)
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if b"\0" in head:
        raise ValueError(f"{source_name(path)}: contains NUL bytes; not a text file")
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
    raise ValueError(
        f"cannot tell the format of {source_name(path)}; give --input-format "
        f"({', '.join(FORMATS)}) or --graph"
    )


def _format_of(path: Source, fmt: Optional[str]) -> Tuple[str, bool]:
    """(the format, whether it was told by the first bytes rather than named)."""
    if fmt is not None:
        return fmt, False
    suffix = "" if str(path) == "-" else Path(path).suffix.lower()
    if suffix in _BY_SUFFIX:
        return _BY_SUFFIX[suffix], False
    if suffix in _SNIFFED:
        return sniff_format(path), True
    return guess_format(path), False


def _looks_like_edges(head: bytes) -> bool:
    """Whether the first line is 'u v [weight]' with names that are not numbers."""
    text = head.decode("utf-8", "replace").lstrip("\ufeff")
    first = next((line for line in text.splitlines() if line.strip()), "")
    words = first.replace(",", " ").replace(";", " ").split()
    return len(words) in (2, 3) and not any(is_number(w) for w in words[:2])


def read_input(path: Source, fmt: Optional[str] = None) -> Result:
    """(data, labels) from `path` ("-" for standard input), in format `fmt`, else the one
    its extension names; with no extension, .txt, .dat or .data, the one its first bytes show."""
    fmt, sniffed = _format_of(path, fmt)
    if fmt in ("csv", "tsv", "table") and sniffed:
        try:
            return read_delimited(path, {"csv": ",", "tsv": "\t", "table": None}[fmt])
        except ValueError as exc:
            if str(path) != "-" and _looks_like_edges(_head(path)):
                raise ValueError(f"{exc}; if it is an edge list, give --graph") from None
            raise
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


def read_points_input(path: Source, fmt: Optional[str] = None) -> Result:
    """(coordinates, labels or None) from `path`: .npy, or a delimited table of numbers, one
    point a row, with optional column names and an optional first column of labels."""
    fmt, sniffed = _format_of(path, fmt)
    if sniffed and fmt not in ("npy", "csv", "tsv"):
        fmt = "table"
    return read_points(path, fmt)
