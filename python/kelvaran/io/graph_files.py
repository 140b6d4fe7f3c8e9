"""GraphML and GML graphs, read by networkx."""

import re

from .._deps import require
from ._text import MAX_LINE, Result, Source, open_source, source_name

#: Deepest nesting of GML lists; networkx's parser recurses once per level.
MAX_GML_DEPTH = 200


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
    name = source_name(path)
    with open_source(path) as stream:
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
            lines = data.decode("utf-8").splitlines()
        except UnicodeDecodeError as exc:
            raise ValueError(f"{name}: not UTF-8 text ({exc.reason})") from None
        try:
            try:
                graph = nx.parse_gml(lines)
            except nx.NetworkXError as exc:
                if "has no 'label' attribute" not in str(exc):
                    raise
                # Nodes with ids alone are named by their ids.
                graph = nx.parse_gml(lines, label="id")
        except Exception as exc:
            raise ValueError(f"{name}: not a GML graph ({_one_line(exc)})") from None
        return graph, None
    from xml.etree.ElementTree import ParseError

    if b"<" in data and b"<graph" not in data.replace(b"<graphml", b""):
        raise ValueError(f"{name}: not a GraphML graph (no <graph> element)")
    try:
        try:
            graph = nx.parse_graphml(data)
        except TypeError:
            # networkx retries a file without the GraphML namespace by adding it, which works
            # on text only.
            graph = nx.parse_graphml(data.decode("utf-8"))
    except ParseError as exc:
        raise ValueError(f"{name}: not XML ({exc})") from None
    except UnicodeDecodeError as exc:
        raise ValueError(f"{name}: not UTF-8 text ({exc.reason})") from None
    except Exception as exc:
        # The parser's faults on odd input include TypeError and AttributeError: all of
        # them mean a file it cannot read.
        raise ValueError(f"{name}: not a GraphML graph ({_one_line(exc)})") from None
    return graph, None


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__
