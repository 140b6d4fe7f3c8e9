"""Checks and normalises what `embed` accepts, so the native module only ever sees clean input.

The module drops points with infinite or NaN distances without a word, and reads any buffer
of the right length, so every fault is refused here with a message naming where it is.
"""

import math
from dataclasses import dataclass
from typing import Any, List, Optional

import numpy as np

import __kelvaran_embedding as ke

#: Relative factor of the default tolerance for distance data: tol = DEFAULT_REL_TOL * max distance.
DEFAULT_REL_TOL = 1e-6
#: Default absolute tolerance for graphs, whose distances are whole numbers of hops.
DEFAULT_GRAPH_TOL = 0.1


@dataclass
class Prepared:
    """Validated input: a condensed metric or a module Graph over vertices 0..n-1."""

    n: int
    labels: List[Any]
    metric: Optional[np.ndarray] = None
    graph: Optional[ke.Graph] = None

    def condensed(self):
        """The condensed distances, computed for graphs on first use."""
        if self.metric is None:
            self.metric = ke.graph_metric(self.graph)
        return self.metric

    def default_tol(self):
        if self.graph is not None:
            return DEFAULT_GRAPH_TOL
        return DEFAULT_REL_TOL * float(self.metric.max())


def _is_networkx_graph(data):
    # Checked by module name so that networkx is imported only by those who pass its graphs.
    return any(base.__module__.startswith("networkx.") for base in type(data).__mro__)


def _points_of_condensed(n, k):
    """Points (i, j), i < j, of cell k in the scipy pdist layout."""
    rows, cols = np.triu_indices(n, 1)
    return int(rows[k]), int(cols[k])


def _check_values(condensed, n):
    bad = np.flatnonzero(~np.isfinite(condensed))
    if bad.size:
        i, j = _points_of_condensed(n, bad[0])
        raise ValueError(f"distance between points {i} and {j} is {condensed[bad[0]]}; "
                         f"distances must be finite ({bad.size} non-finite in all)")
    neg = np.flatnonzero(condensed < 0)
    if neg.size:
        i, j = _points_of_condensed(n, neg[0])
        raise ValueError(f"distance between points {i} and {j} is {condensed[neg[0]]}; "
                         f"distances must be non-negative ({neg.size} negative in all)")


def _from_condensed(arr):
    count = arr.shape[0]
    n = (1 + math.isqrt(1 + 8 * count)) // 2
    if n * (n - 1) // 2 != count:
        raise ValueError(f"a condensed distance array has N*(N-1)/2 entries; {count} is not "
                         f"such a number (nearest: {n * (n - 1) // 2} for N={n})")
    if n < 2:
        raise ValueError("need distances between at least 2 points; the array is empty")
    _check_values(arr, n)
    return n, arr


def _from_square(arr):
    rows, cols = arr.shape
    if rows != cols:
        raise ValueError(f"a distance matrix must be square; this one is {rows}x{cols}")
    if rows < 2:
        raise ValueError(f"need distances between at least 2 points; the matrix is {rows}x{cols}")
    finite = np.isfinite(arr)
    if not finite.all():
        i, j = (int(x) for x in np.argwhere(~finite)[0])
        raise ValueError(f"entry ({i}, {j}) is {arr[i, j]}; distances must be finite")
    diag = np.flatnonzero(np.diagonal(arr) != 0)
    if diag.size:
        i = int(diag[0])
        raise ValueError(f"diagonal entry ({i}, {i}) = {arr[i, i]} is not zero")
    # Rounding in whatever produced the matrix may leave tiny asymmetries; anything larger
    # than that means the two triangles disagree, and picking one would hide it.
    asym = ~np.isclose(arr, arr.T, rtol=1e-9, atol=0.0)
    if asym.any():
        i, j = (int(x) for x in np.argwhere(np.triu(asym, 1))[0])
        raise ValueError(f"matrix is not symmetric: entries ({i}, {j}) = {arr[i, j]} and "
                         f"({j}, {i}) = {arr[j, i]} differ")
    iu = np.triu_indices(rows, 1)
    condensed = np.ascontiguousarray(arr[iu])
    neg = np.flatnonzero(condensed < 0)
    if neg.size:
        i, j = int(iu[0][neg[0]]), int(iu[1][neg[0]])
        raise ValueError(f"entry ({i}, {j}) is {arr[i, j]}; distances must be non-negative")
    return rows, condensed


def _components(adj, n):
    """The number of connected components of adjacency dict `adj` over vertices 0..n-1."""
    seen = [False] * n
    count = 0
    for start in range(n):
        if seen[start]:
            continue
        count += 1
        seen[start] = True
        stack = [start]
        while stack:
            for w in adj.get(stack.pop(), ()):
                if not seen[w]:
                    seen[w] = True
                    stack.append(w)
    return count


def _check_graph(adj, n):
    if n < 2:
        raise ValueError(f"a graph needs at least 2 vertices; this one has {n}")
    parts = _components(adj, n)
    if parts > 1:
        raise ValueError(f"graph is disconnected: {parts} components; embed each separately "
                         f"(for example one per connected component)")


def _from_module_graph(graph):
    adj = graph.adj_list()
    n = len(adj)
    missing = sorted(set(range(n)) - adj.keys())
    if missing:
        extra = sorted(v for v in adj if not 0 <= v < n)
        raise ValueError(f"graph vertices must be numbered 0..{n - 1}; {missing[0]} is missing "
                         f"and {extra[0]} is out of that range")
    _check_graph(adj, n)
    return n, graph


def _from_networkx(nxg):
    if nxg.is_directed():
        raise ValueError("graph is directed; pass an undirected graph, e.g. G.to_undirected()")
    nodes = list(nxg.nodes)
    index = {node: i for i, node in enumerate(nodes)}
    graph = ke.Graph()
    adj = {i: [] for i in range(len(nodes))}
    for u, v in nxg.edges():
        if u != v:
            graph.add_edge(index[u], index[v])
            adj[index[u]].append(index[v])
            adj[index[v]].append(index[u])
    _check_graph(adj, len(nodes))
    return len(nodes), graph, nodes


def _check_labels(labels, n):
    labels = list(labels)
    if len(labels) != n:
        raise ValueError(f"got {len(labels)} labels for {n} points")
    seen = {}
    for i, label in enumerate(labels):
        if label in seen:
            raise ValueError(f"labels must be distinct; {label!r} labels points "
                             f"{seen[label]} and {i}")
        seen[label] = i
    return labels


def prepare(data, labels=None):
    """Validates `data` as `embed` documents it; raises ValueError on any fault."""
    own_labels = None
    if isinstance(data, ke.Graph):
        n, graph = _from_module_graph(data)
        prepared = Prepared(n=n, labels=[], graph=graph)
    elif _is_networkx_graph(data):
        n, graph, own_labels = _from_networkx(data)
        prepared = Prepared(n=n, labels=[], graph=graph)
    else:
        try:
            arr = np.asarray(data, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"cannot read distances from {type(data).__name__}: {exc}") from exc
        if arr.ndim == 1:
            n, metric = _from_condensed(np.ascontiguousarray(arr))
        elif arr.ndim == 2:
            n, metric = _from_square(arr)
        else:
            raise ValueError(f"distances must be a condensed 1-D array or a square 2-D matrix; "
                             f"got {arr.ndim} dimensions")
        prepared = Prepared(n=n, labels=[], metric=metric)
    if labels is not None:
        prepared.labels = _check_labels(labels, n)
    elif own_labels is not None:
        prepared.labels = _check_labels(own_labels, n)
    else:
        prepared.labels = list(range(n))
    return prepared
