"""Edge lists: 'u v [weight]' a line."""

import ast
import re
import warnings
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

import __kelvaran_embedding as ke

from .._input import weighted_metric
from ._text import (
    MAX_EDGES,
    MAX_RECORD_LINE,
    Result,
    Source,
    is_number,
    open_source,
    source_name,
    text_lines,
)

_INTEGER = re.compile(r"0|-?[1-9][0-9]*")


def _edge_weight(fields: List[str], rest: str) -> Optional[float]:
    """The weight of an edge-list line: a number third, or networkx's {'weight': w}."""
    if len(fields) < 3:
        return None
    if is_number(fields[2]):
        return float(fields[2])
    if rest.lstrip().startswith("{"):
        try:
            data = ast.literal_eval(rest.strip())
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            return None
        weight = data.get("weight") if isinstance(data, dict) else None
        if isinstance(weight, (int, float)) and not isinstance(weight, bool):
            return float(weight)
    return None


def read_edgelist(path: Source) -> Result:
    """A graph as lines 'u v [weight]'; '#' starts a comment.

    Vertices are numbered in order of first appearance; when every name is an integer as
    Python writes it (ASCII digits, no leading zero or plus sign) they become ints. Lines may
    have at most MAX_RECORD_LINE bytes, the file MAX_EDGES edges. When every line has a numeric third field (or networkx's {'weight': w}) the graph
    is weighted and its shortest-path lengths are returned as distances; a third field on
    only some lines, or not a number, gives a warning and unit lengths.
    """
    name = source_name(path)
    pairs: List[Tuple[str, str]] = []
    weights: List[Optional[float]] = []
    unweighted: Optional[Tuple[int, Optional[str]]] = None
    with open_source(path) as stream:
        for line_no, line in text_lines(stream, name, MAX_RECORD_LINE):
            text = line.split("#", 1)[0]
            fields = text.split(None, 2)
            if not fields:
                continue
            if len(fields) < 2:
                raise ValueError(
                    f"{name}, line {line_no}: expected two vertices, got {line.strip()!r}"
                )
            if len(pairs) == MAX_EDGES:
                raise ValueError(f"{name}, line {line_no}: more than {MAX_EDGES:,} edges")
            pairs.append((fields[0], fields[1]))
            weight = _edge_weight(text.split(), fields[2] if len(fields) > 2 else "")
            weights.append(weight)
            if weight is None and unweighted is None:
                unweighted = (line_no, fields[2] if len(fields) > 2 else None)
    if not pairs:
        raise ValueError(f"{name}: no edges")
    nodes: List[Tuple[Any, Any]] = list(pairs)
    # Only names that int() gives back as written become ints: "01", "+1", "-0" and other
    # scripts' digits would merge with "1" and "0".
    if all(_INTEGER.fullmatch(w) for pair in pairs for w in pair):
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
        warnings.warn(
            f"{name}, line {line_no}: {what}; ignoring the third column, every edge has length 1",
            stacklevel=2,
        )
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
