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
