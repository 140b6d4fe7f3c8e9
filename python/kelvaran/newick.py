"""Newick text of a `Tree`: rooting, points on leaves, quoting, and rounding of lengths.

Everything here walks the tree with explicit stacks, so trees of any depth are written.
"""

import math
import re
from typing import Any, Dict, Iterator, List, Optional, TextIO, Tuple

# Characters Newick gives a meaning to, whitespace, and what some readers treat specially
# (underscores become spaces, '"' quotes, '=' '{' '}' '\' start annotations or escapes).
_NEEDS_QUOTES = re.compile(r"[\s()\[\]':;,_\"={}\\]|[^\x20-\x7e]")


def newick_label(label: Any) -> str:
    """`label` as a Newick name: as printed by str, single-quoted when it needs to be."""
    text = str(label)
    if text and not _NEEDS_QUOTES.search(text):
        return text
    return "'" + text.replace("'", "''") + "'"


def check_printed_labels(labels: List[Any]) -> List[str]:
    """The Newick names of `labels`; ValueError when two of them print alike."""
    names = [newick_label(label) for label in labels]
    seen: Dict[str, int] = {}
    for i, name in enumerate(names):
        j = seen.setdefault(name, i)
        if j != i:
            raise ValueError(
                f"labels {labels[j]!r} (point {j}) and {labels[i]!r} (point {i}) "
                f"both print as {name} in Newick; give distinct labels"
            )
    return names


def resolve_root(tree, root: Any) -> int:
    """The vertex `root` names: a point label, else a vertex id; default the tree's own."""
    if root is None:
        return tree.default_root()
    for p, label in enumerate(tree.labels):
        try:
            if label == root:
                return p
        except (TypeError, ValueError):
            continue
    if isinstance(root, int) and not isinstance(root, bool) and root in tree.adjacency():
        return root
    raise ValueError(f"root {root!r} is not a point label and is not a vertex of the tree")


def _walk(
    adj: Dict[int, List[Tuple[int, float]]], start: int
) -> Tuple[Dict[int, float], Dict[int, int]]:
    """Path lengths from `start` to every vertex, and each vertex's neighbour towards it
    (`start` itself for `start`)."""
    dist: Dict[int, float] = {start: 0.0}
    towards: Dict[int, int] = {start: start}
    stack = [start]
    while stack:
        v = stack.pop()
        for w, d in adj[v]:
            if w not in dist:
                dist[w] = dist[v] + d
                towards[w] = v
                stack.append(w)
    return dist, towards


def midpoint(tree) -> Tuple[Dict[int, List[Tuple[int, float]]], int]:
    """(adjacency, root) with the root at the middle of the longest point-to-point path.

    When the middle falls inside an edge, the edge is split at a new vertex, numbered
    after every existing one.
    """
    adj = {v: list(ns) for v, ns in tree.adjacency().items()}
    points = range(tree.n_points)
    dist, _ = _walk(adj, 0)
    a = max(points, key=lambda p: (dist[p], -p))
    dist, towards = _walk(adj, a)
    b = max(points, key=lambda p: (dist[p], -p))
    half = dist[b] / 2
    v = b
    # Walk back from b towards a until the vertex at distance <= half from a.
    while dist[v] > half:
        u = towards[v]
        if dist[u] <= half:
            if dist[u] == half:
                return adj, u
            length = dict(adj[u])[v]
            new = max(adj) + 1
            adj[u] = [(w, d) if w != v else (new, half - dist[u]) for w, d in adj[u]]
            adj[v] = [(w, d) if w != u else (new, dist[v] - half) for w, d in adj[v]]
            adj[new] = [(u, half - dist[u]), (v, length - (half - dist[u]))]
            return adj, new
        v = u
    return adj, v


def _chunks(tree, adj, root, leaves, precision) -> Iterator[str]:
    names = check_printed_labels(tree.labels)
    n = tree.n_points
    fmt = f".{precision}g"
    parent: Dict[Any, Any] = {root: None}
    length: Dict[Any, float] = {root: 0.0}
    kids: Dict[Any, List[Any]] = {}
    stack = [root]
    while stack:
        v = stack.pop()
        mine = sorted(w for w, _ in adj[v] if w not in parent)
        for w, d in adj[v]:
            if w not in parent:
                parent[w], length[w] = v, d
        if leaves and v < n and (mine or v == root):
            # A point inside the tree hangs off its own vertex on a zero-length leaf.
            length[("leaf", v)] = 0.0
            mine = [("leaf", v)] + mine
        kids[v] = mine
        stack.extend(w for w in mine if not isinstance(w, tuple))

    def name(v):
        if isinstance(v, tuple):
            return names[v[1]]
        return names[v] if v < n and (not leaves or not kids[v]) else ""

    def branch(v):
        return f"{name(v)}:{format(length[v], fmt)}"

    frames = [[root, 0]]
    if kids[root]:
        yield "("
    while frames:
        top = frames[-1]
        v, i = top
        children = kids.get(v, ())
        if i < len(children):
            if i:
                yield ","
            top[1] += 1
            child = children[i]
            if kids.get(child):
                yield "("
                frames.append([child, 0])
            else:
                yield branch(child)
        else:
            frames.pop()
            if children:
                yield ")"
            yield name(v) if v == root else branch(v)
    yield ";"


def write_newick(
    tree,
    out: Optional[TextIO] = None,
    *,
    root: Any = None,
    midpoint_root: bool = False,
    leaves: bool = True,
    precision: int = 12,
) -> Optional[str]:
    """Newick text of `tree`, written to `out` in pieces, or returned when `out` is None.

    See `Tree.to_newick` for the options.
    """
    if isinstance(precision, bool) or not isinstance(precision, int) or not 1 <= precision <= 17:
        raise ValueError(
            f"precision must be a whole number of digits from 1 to 17; got {precision!r}"
        )
    if midpoint_root and root is not None:
        raise ValueError("give root or midpoint, not both")
    bad = next((w for w in tree.edges.values() if not math.isfinite(w)), None)
    if bad is not None:
        raise ValueError(f"an edge has length {bad}; Newick has no notation for it")
    if midpoint_root:
        adj, start = midpoint(tree)
    else:
        adj, start = tree.adjacency(), resolve_root(tree, root)
    chunks = _chunks(tree, adj, start, leaves, precision)
    if out is None:
        return "".join(chunks)
    buffer = []
    for chunk in chunks:
        buffer.append(chunk)
        if len(buffer) >= 4096:
            out.write("".join(buffer))
            buffer.clear()
    out.write("".join(buffer))
    return None
