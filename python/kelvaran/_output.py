"""Writing results all or nothing, and the text forms of a tree for the command line.

Every file goes to a temporary file beside its target and replaces the target only once
all of them are complete, so an interrupted run, a full disk or a failing plot leave every
target as it was.
"""

import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, TextIO, Union

from .newick import write_newick

PathLike = Union[str, "os.PathLike[str]"]

_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})


def _same_file(a: PathLike, b: PathLike) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return Path(a).resolve() == Path(b).resolve()


def check_targets(targets: List[PathLike], inputs: List[PathLike]) -> None:
    """Refuses targets that name an input file or each other."""
    for i, target in enumerate(targets):
        for source in inputs:
            if str(source) != "-" and _same_file(target, source):
                raise ValueError(f"{target} is the input file; choose another output name")
        for other in targets[:i]:
            if _same_file(target, other):
                raise ValueError(f"{target} is named twice as an output")


class AtomicFiles:
    """Collects writers for several files and replaces the targets together on `commit`.

    Used as a context manager: leaving it by an exception, KeyboardInterrupt included,
    removes every temporary file and leaves the targets alone.
    """

    def __init__(self) -> None:
        self._pending: Dict[str, str] = {}

    def __enter__(self) -> "AtomicFiles":
        return self

    def temporary(self, target: PathLike) -> str:
        """A fresh temporary path beside `target` (same folder, hence same file system)."""
        target = os.fspath(target)
        folder = os.path.dirname(os.path.abspath(target))
        suffix = Path(target).suffix
        handle, temp = tempfile.mkstemp(prefix=f".{Path(target).name}.", suffix=f".tmp{suffix}",
                                        dir=folder)
        os.close(handle)
        self._pending[temp] = target
        return temp

    def write_text(self, target: PathLike, write: Callable[[TextIO], Any]) -> None:
        """Calls `write(handle)` on the temporary file of `target`, then flushes it to disk."""
        temp = self.temporary(target)
        with open(temp, "w", encoding="utf-8", newline="\n") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())

    def commit(self) -> None:
        umask = os.umask(0)
        os.umask(umask)
        for temp, target in self._pending.items():
            os.chmod(temp, 0o666 & ~umask)
        for temp, target in list(self._pending.items()):
            os.replace(temp, target)
            del self._pending[temp]

    def __exit__(self, kind, value, traceback) -> None:
        for temp in self._pending:
            try:
                os.unlink(temp)
            except OSError:
                pass
        self._pending.clear()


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
        rows.append(f"{u}\t{v}\t{_length(w, precision)}\t{labels[u] if u < n else '-'}\t"
                    f"{labels[v] if v < n else '-'}\n")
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


def write_tree(tree, fmt: str, out: TextIO, *, root: Any = None, midpoint: bool = False,
               leaves: bool = True, precision: int = 12) -> None:
    """`tree` in output format `fmt` (newick, edges or json) to `out`."""
    if fmt == "json":
        write_json(tree, out)
    elif fmt == "edges":
        write_edges(tree, out, precision)
    else:
        write_newick(tree, out, root=root, midpoint_root=midpoint, leaves=leaves,
                     precision=precision)
        out.write("\n")


def default_format(output: Optional[PathLike]) -> str:
    suffix = Path(output or "").suffix.lower()
    return {".json": "json", ".tsv": "edges", ".edges": "edges"}.get(suffix, "newick")
