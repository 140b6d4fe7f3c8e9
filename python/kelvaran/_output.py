"""The text forms of a tree for the command line, and the one rule for values in JSON."""

import json
import math
import os
from pathlib import Path
from typing import Any, Dict, Optional, TextIO, Union

from .newick import write_newick

PathLike = Union[str, "os.PathLike[str]"]

_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})


def _length(value: float, precision: int) -> str:
    return format(value, f".{precision}g")


def write_edges(tree, out: TextIO, precision: int = 12) -> None:
    """Tab-separated edges: u, v, length, u_label, v_label; "-" labels a Steiner vertex.

    Backslashes, tabs and line breaks in labels are written as \\\\, \\t, \\n and \\r.
    """
    labels = [str(label).translate(_ESCAPES) for label in tree.labels]
    n = tree.n_points
    out.write("u\tv\tlength\tu_label\tv_label\n")
    rows = []
    for u, v, w in tree.to_edge_list():
        rows.append(
            f"{u}\t{v}\t{_length(w, precision)}\t{labels[u] if u < n else '-'}\t"
            f"{labels[v] if v < n else '-'}\n"
        )
        if len(rows) >= 4096:
            out.write("".join(rows))
            rows.clear()
    out.write("".join(rows))


def json_value(value: Any) -> Any:
    """`value` in a form JSON holds exactly: numpy scalars unwrapped, tuples as lists,
    NaN and infinities as their names, anything else unknown as its str."""
    if hasattr(value, "item") and callable(value.item) and not isinstance(value, (list, dict)):
        try:
            value = value.item()
        except (TypeError, ValueError):
            return str(value)
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, (tuple, list)):
        return [json_value(v) for v in value]
    return str(value)


def tree_document(tree) -> Dict[str, Any]:
    """The JSON document of a tree; non-finite edge lengths become null."""
    return {
        "n_points": tree.n_points,
        "labels": [json_value(label) for label in tree.labels],
        "steiner": list(tree.steiner),
        "edges": [[u, v, w if math.isfinite(w) else None] for u, v, w in tree.to_edge_list()],
    }


def write_json(tree, out: TextIO) -> None:
    for chunk in json.JSONEncoder(allow_nan=False).iterencode(tree_document(tree)):
        out.write(chunk)
    out.write("\n")


def write_tree(
    tree,
    fmt: str,
    out: TextIO,
    *,
    root: Any = None,
    midpoint: bool = False,
    leaves: bool = True,
    precision: int = 12,
) -> None:
    """`tree` in output format `fmt` (newick, edges or json) to `out`."""
    if fmt == "json":
        write_json(tree, out)
    elif fmt == "edges":
        write_edges(tree, out, precision)
    else:
        write_newick(
            tree, out, root=root, midpoint_root=midpoint, leaves=leaves, precision=precision
        )
        out.write("\n")


def default_format(output: Optional[PathLike]) -> str:
    suffix = Path(output or "").suffix.lower()
    return {".json": "json", ".tsv": "edges", ".edges": "edges"}.get(suffix, "newick")
