"""Checks and normalises what `embed` accepts, so the native module only ever sees clean input.

The module drops points with infinite or NaN distances without a word, and reads any buffer
of the right length, so every fault is refused here with a message naming where it is.
"""

import dataclasses
import math
import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

import numpy as np

import __kelvaran_embedding as ke

from . import _core

from ._base import available_cores
from ._checks import check_metric, check_tol
from ._deps import require

#: Relative factor of the default tolerance for distance data: tol = DEFAULT_REL_TOL * max distance.
#: Small enough to keep branches of 1e-8 of the largest distance apart, large enough to absorb
#: the rounding of sums of distances, which an exact-zero tolerance never does.
DEFAULT_REL_TOL = 1e-10
#: Default absolute tolerance for graphs, whose distances are whole numbers of hops.
DEFAULT_GRAPH_TOL = 0.1


@dataclass
class Prepared:
    """Validated input: a condensed metric or a module Graph over vertices 0..n-1."""

    n: int
    labels: List[Any]
    metric: Optional[np.ndarray] = None
    graph: Optional[ke.Graph] = None
    #: A square matrix beyond DENSE_LIMIT, kept as given and read in place.
    square: Optional[np.ndarray] = None
    #: True when `metric` holds weighted shortest-path lengths of a graph.
    weighted: bool = False
    #: A weighted graph's (offsets, targets, weights), each edge listed from both ends.
    weighted_edges: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None

    @property
    def is_graph(self) -> bool:
        return self.graph is not None or self.weighted_edges is not None

    def adjacency(self) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
        """(offsets, targets, weights or None) of a graph: v's neighbours are
        targets[offsets[v]:offsets[v+1]]."""
        if self.weighted_edges is not None:
            return self.weighted_edges
        assert self.graph is not None, "only graphs have neighbours"
        offsets, targets = graph_csr(self.graph, self.n)
        return offsets, targets, None

    def condensed(self) -> np.ndarray:
        """The condensed distances, computed for graphs on first use."""
        if self.metric is None:
            if self.graph is None:
                raise ValueError(
                    f"a matrix of {self.n} points is beyond the condensed copy's "
                    f"{DENSE_LIMIT}-point limit; sample pairs instead"
                )
            if self.n > DENSE_LIMIT:
                raise ValueError(
                    f"the all-pairs metric of a graph of {self.n} vertices is beyond "
                    f"the dense limit of {DENSE_LIMIT}; sample pairs instead"
                )
            self.metric = ke.graph_metric(self.graph)
        return self.metric

    def default_tol(self) -> float:
        if self.graph is not None:
            return DEFAULT_GRAPH_TOL
        # All-zero data still needs a positive tolerance, or nothing merges.
        return DEFAULT_REL_TOL * (float(self.stored().max()) or 1.0)

    def stored(self) -> np.ndarray:
        """The distance array as given: condensed, or square beyond DENSE_LIMIT."""
        stored = self.metric if self.metric is not None else self.square
        assert stored is not None, "graphs have no stored distances"
        return stored


def resolve_tol(tol: Optional[float], prepared: Prepared) -> float:
    """The tolerance to run with: the default for None, else `tol` once checked."""
    return prepared.default_tol() if tol is None else check_tol(tol)


def zero_star(prepared: Prepared) -> Optional[Dict[Tuple[int, int], float]]:
    """For all-zero distances, the star of zero-length edges around point 0; else None.

    Every point coincides with every other, so the answer needs no construction at all.
    """
    if prepared.graph is not None or prepared.stored().any():
        return None
    return star_edges(prepared.n)


def star_edges(n: int) -> Dict[Tuple[int, int], float]:
    """Zero-length edges from point 0 to each other point: the tree of n coincident points."""
    return {(0, p): 0.0 for p in range(1, n)}


#: Distances are scaled into [2**-SAFE_EXPONENT, 2**SAFE_EXPONENT] before the construction.
SAFE_EXPONENT = 500


def safe_scale(metric: np.ndarray) -> Tuple[np.ndarray, float]:
    """(metric / factor, factor), with factor a power of two that brings the largest distance
    near 1 when it lies outside a range where sums and differences of distances are safe.

    Sums of three distances of 3e307 overflow to inf inside the construction; tiny ones
    lose digits to subnormals. A power of two scales without rounding, and the construction
    under a relative tolerance is scale-equivariant, so multiplying the tree's lengths by
    factor gives the tree of the unscaled metric. factor is 1.0 (and metric the same array)
    when no scaling is needed.
    """
    largest = float(metric.max()) if metric.size else 0.0
    if largest == 0.0 or 2.0**-SAFE_EXPONENT <= largest <= 2.0**SAFE_EXPONENT:
        return metric, 1.0
    factor = math.ldexp(1.0, math.frexp(largest)[1] - 1)
    return metric / factor, factor


#: Coordinates are scaled into [2**-COORDINATE_EXPONENT, 2**COORDINATE_EXPONENT] before their
#: distances are computed: there, squares and sums of squares of differences stay normal and
#: finite, and the distances within the range `safe_scale` keeps.
COORDINATE_EXPONENT = 250


def scale_points(X: np.ndarray, metric: str) -> Tuple[np.ndarray, float]:
    """(X / f, factor): f a power of two that brings the largest coordinate near 1 when it lies
    outside the safe range, and factor what the distances of X / f are multiplied by to give
    those of X (f for euclidean and manhattan, 1 for cosine, which ignores scale).

    Distances computed from such coordinates have already overflowed or underflowed, so
    scaling them after would be too late; a power of two scales every coordinate exactly.
    """
    f = coordinate_divisor(float(np.abs(X).max()))
    if f == 1.0:
        return X, 1.0
    return X / f, distance_factor(f, metric)


def distance_factor(f: float, metric: str) -> float:
    """What distances between coordinates divided by f are multiplied by to give theirs."""
    return 1.0 if metric == "cosine" else f


def coordinate_divisor(largest: float) -> float:
    """The f of `scale_points` for coordinates whose largest magnitude is `largest`."""
    if largest == 0.0 or 2.0**-COORDINATE_EXPONENT <= largest <= 2.0**COORDINATE_EXPONENT:
        return 1.0
    return math.ldexp(1.0, math.frexp(largest)[1] - 1)


def _is_networkx_graph(data: Any) -> bool:
    # Checked by module name so that networkx is imported only by those who pass its graphs.
    return any(base.__module__.startswith("networkx.") for base in type(data).__mro__)


def _points_of_condensed(n: int, k: int) -> Tuple[int, int]:
    """Points (i, j), i < j, of cell k in the scipy pdist layout."""
    rows, cols = np.triu_indices(n, 1)
    return int(rows[k]), int(cols[k])


def _check_values(condensed: np.ndarray, n: int) -> None:
    # One reduction decides in the common case; the positions are looked for only on a fault.
    low, high = (float(condensed.min()), float(condensed.max())) if condensed.size else (0, 0)
    if low >= 0 and math.isfinite(high):
        return
    bad = np.flatnonzero(~np.isfinite(condensed))
    if bad.size:
        i, j = _points_of_condensed(n, bad[0])
        raise ValueError(
            f"distance between points {i} and {j} is {condensed[bad[0]]}; "
            f"distances must be finite ({bad.size} non-finite in all)"
        )
    neg = np.flatnonzero(condensed < 0)
    if neg.size:
        i, j = _points_of_condensed(n, neg[0])
        raise ValueError(
            f"distance between points {i} and {j} is {condensed[neg[0]]}; "
            f"distances must be non-negative ({neg.size} negative in all)"
        )


def _from_condensed(arr: np.ndarray) -> Tuple[int, np.ndarray]:
    count = arr.shape[0]
    n = (1 + math.isqrt(1 + 8 * count)) // 2
    if n * (n - 1) // 2 != count:
        raise ValueError(
            f"a condensed distance array has N*(N-1)/2 entries; {count} is not "
            f"such a number (nearest: {n * (n - 1) // 2} for N={n})"
        )
    if n < 2:
        raise ValueError("need distances between at least 2 points; the array is empty")
    _check_values(arr, n)
    return n, arr


def _from_square(arr: np.ndarray) -> Tuple[int, np.ndarray]:
    rows, cols = arr.shape
    if rows != cols:
        raise ValueError(f"a distance matrix must be square; this one is {rows}x{cols}")
    if rows < 2:
        raise ValueError(f"need distances between at least 2 points; the matrix is {rows}x{cols}")
    if rows > DENSE_LIMIT:
        return rows, _checked_large_square(np.ascontiguousarray(arr))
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
        raise ValueError(
            f"matrix is not symmetric: entries ({i}, {j}) = {arr[i, j]} and "
            f"({j}, {i}) = {arr[j, i]} differ"
        )
    iu = np.triu_indices(rows, 1)
    condensed = np.ascontiguousarray(arr[iu])
    neg = np.flatnonzero(condensed < 0)
    if neg.size:
        i, j = int(iu[0][neg[0]]), int(iu[1][neg[0]])
        raise ValueError(f"entry ({i}, {j}) is {arr[i, j]}; distances must be non-negative")
    return rows, condensed


def _checked_large_square(arr: np.ndarray) -> np.ndarray:
    """A square matrix too large to condense, checked by blocks of rows and kept as it is."""
    n = arr.shape[0]
    block = max(1, 2**24 // n)
    for start in range(0, n, block):
        rows = arr[start : start + block]
        finite = np.isfinite(rows)
        if not finite.all():
            i, j = (int(x) for x in np.argwhere(~finite)[0])
            raise ValueError(f"entry ({start + i}, {j}) is {rows[i, j]}; distances must be finite")
        neg = np.argwhere(rows < 0)
        if neg.size:
            i, j = (int(x) for x in neg[0])
            raise ValueError(
                f"entry ({start + i}, {j}) is {rows[i, j]}; distances must be non-negative"
            )
        k = np.arange(rows.shape[0])
        diag = np.flatnonzero(rows[k, start + k] != 0)
        if diag.size:
            i = start + int(diag[0])
            raise ValueError(f"diagonal entry ({i}, {i}) = {arr[i, i]} is not zero")
        columns = arr[:, start : start + block].T
        asym = ~np.isclose(rows, columns, rtol=1e-9, atol=0.0)
        if asym.any():
            i, j = (int(x) for x in np.argwhere(asym)[0])
            raise ValueError(
                f"matrix is not symmetric: entries ({start + i}, {j}) = "
                f"{arr[start + i, j]} and ({j}, {start + i}) = {arr[j, start + i]} "
                f"differ"
            )
    return arr


def _components(adj: Dict[int, List[int]], n: int) -> int:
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


def _check_graph(adj: Dict[int, List[int]], n: int) -> None:
    if n < 2:
        raise ValueError(f"a graph needs at least 2 vertices; this one has {n}")
    parts = _components(adj, n)
    if parts > 1:
        raise ValueError(
            f"graph is disconnected: {parts} components; embed each separately "
            f"(for example one per connected component)"
        )


def _from_module_graph(graph: ke.Graph) -> Tuple[int, ke.Graph]:
    adj = graph.adj_list()
    n = len(adj)
    missing = sorted(set(range(n)) - adj.keys())
    if missing:
        extra = sorted(v for v in adj if not 0 <= v < n)
        raise ValueError(
            f"graph vertices must be numbered 0..{n - 1}; {missing[0]} is missing "
            f"and {extra[0]} is out of that range"
        )
    _check_graph(adj, n)
    return n, graph


def _simple_edges(
    rows: np.ndarray, cols: np.ndarray, weights: np.ndarray
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(lo, hi, weights) of the edges with lo < hi, sorted, without self-loops, each parallel
    set reduced to its shortest edge."""
    keep = rows != cols
    lo, hi = np.minimum(rows, cols)[keep], np.maximum(rows, cols)[keep]
    w = weights[keep]
    order = np.lexsort((w, hi, lo))
    lo, hi, w = lo[order], hi[order], w[order]
    first = np.ones(lo.size, dtype=bool)
    first[1:] = (lo[1:] != lo[:-1]) | (hi[1:] != hi[:-1])
    return lo[first], hi[first], w[first]


def weighted_metric(n: int, rows: np.ndarray, cols: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Condensed weighted shortest-path lengths of the graph with edges rows[k]-cols[k].

    Parallel edges keep their shortest weight; self-loops are dropped. Raises ValueError on
    negative or non-finite weights and on a disconnected graph.
    """
    csgraph = require("scipy.sparse.csgraph", "for weighted graphs")
    sparse = require("scipy.sparse", "for weighted graphs")
    rows, cols = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
    weights = np.asarray(weights, dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(weights) | (weights < 0))
    if bad.size:
        k = bad[0]
        raise ValueError(
            f"edge {rows[k]}-{cols[k]} has weight {weights[k]}; weights must be "
            f"finite and non-negative"
        )
    # A sparse matrix would add parallel edges up; the shortest one is the distance.
    lo, hi, w = _simple_edges(rows, cols, weights)
    adj: Dict[int, List[int]] = {}
    for u, v in zip(lo.tolist(), hi.tolist()):
        adj.setdefault(u, []).append(v)
        adj.setdefault(v, []).append(u)
    _check_graph(adj, n)
    # csgraph takes explicit zeros of a sparse matrix as zero-length edges.
    matrix = sparse.csr_matrix((w, (lo, hi)), shape=(n, n))
    full = csgraph.dijkstra(matrix, directed=False)
    return np.ascontiguousarray(full[np.triu_indices(n, 1)])


def weighted_csr(
    n: int, rows: np.ndarray, cols: np.ndarray, weights: np.ndarray
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(offsets, targets, weights) of checked weighted edges, each listed from both ends, with
    self-loops dropped and parallel edges reduced to their shortest."""
    lo, hi, w = _simple_edges(rows, cols, weights)
    src = np.concatenate((lo, hi))
    dst = np.concatenate((hi, lo))
    both = np.concatenate((w, w))
    order = np.argsort(src, kind="stable")
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(src, minlength=n), out=offsets[1:])
    return offsets, dst[order].astype(np.int32), np.ascontiguousarray(both[order])


def _weights_of(nxg: Any) -> Optional[np.ndarray]:
    """Edge weights of a networkx graph as floats, or None (with a warning) where unusable."""
    weights = [data.get("weight") for _, _, data in nxg.edges(data=True)]
    present = [w for w in weights if w is not None]
    if not present:
        return None
    usable = all(isinstance(w, numbers.Real) and not isinstance(w, bool) for w in present)
    if len(present) < len(weights) or not usable:
        reason = (
            f"{len(weights) - len(present)} of {len(weights)} edges have no weight"
            if usable
            else "some weights are not numbers"
        )
        warnings.warn(f"{reason}; ignoring all weights: every edge has length 1", stacklevel=4)
        return None
    return np.array(present, dtype=np.float64)


def _from_networkx(nxg: Any) -> Tuple[int, "Prepared", List[Any]]:
    if nxg.is_directed():
        raise ValueError("graph is directed; pass an undirected graph, e.g. G.to_undirected()")
    nodes = list(nxg.nodes)
    index = {node: i for i, node in enumerate(nodes)}
    weights = _weights_of(nxg)
    if weights is not None and not (weights == 1).all():
        if len(nodes) > DENSE_LIMIT:
            raise ValueError(
                f"a weighted graph is embedded through its dense distance matrix, "
                f"which stops at {DENSE_LIMIT} vertices; this one has "
                f"{len(nodes)}. Drop the weights to embed its hop counts"
            )
        ends = np.array([(index[u], index[v]) for u, v in nxg.edges()], dtype=np.int64)
        ends = ends.reshape(-1, 2)
        metric = weighted_metric(len(nodes), ends[:, 0], ends[:, 1], weights)
        return (
            len(nodes),
            Prepared(
                n=len(nodes),
                labels=[],
                metric=metric,
                weighted=True,
                weighted_edges=weighted_csr(len(nodes), ends[:, 0], ends[:, 1], weights),
            ),
            nodes,
        )
    graph = ke.Graph()
    adj: Dict[int, List[int]] = {i: [] for i in range(len(nodes))}
    for u, v in nxg.edges():
        if u != v:
            graph.add_edge(index[u], index[v])
            adj[index[u]].append(index[v])
            adj[index[v]].append(index[u])
    _check_graph(adj, len(nodes))
    return len(nodes), Prepared(n=len(nodes), labels=[], graph=graph), nodes


def check_labels(labels: Iterable[Any], n: int) -> List[Any]:
    labels = list(labels)
    if len(labels) != n:
        raise ValueError(f"got {len(labels)} labels for {n} points")
    seen: Dict[Any, int] = {}
    for i, label in enumerate(labels):
        try:
            earlier = seen.setdefault(label, i)
        except TypeError:
            raise ValueError(
                f"label {i} is {label!r}, which is unhashable; labels must be "
                f"hashable (strings, numbers, tuples)"
            ) from None
        if earlier != i:
            raise ValueError(f"labels must be distinct; {label!r} labels points {earlier} and {i}")
    return labels


def _foreign_matrix(data: Any) -> Optional[Tuple[np.ndarray, List[Any]]]:
    """(square or condensed array, labels) of a pandas, scikit-bio or Biopython matrix; else None.

    Recognised by module name so that none of those packages is ever imported here.
    """
    module = (type(data).__module__ or "").split(".")[0]
    if module == "pandas" and hasattr(data, "index") and hasattr(data, "to_numpy"):
        if hasattr(data, "columns") and list(data.index) != list(data.columns):
            raise ValueError(
                "a DataFrame of distances needs the same labels on its index and its columns"
            )
        return _numeric(data.to_numpy(), type(data).__name__), list(data.index)
    if module == "skbio" and hasattr(data, "ids") and hasattr(data, "data"):
        return _numeric(np.asarray(data.data), type(data).__name__), list(data.ids)
    if module == "Bio" and hasattr(data, "names") and hasattr(data, "matrix"):
        # Biopython keeps the lower triangle, diagonal included, row by row.
        n = len(data.names)
        square = np.zeros((n, n))
        for i, row in enumerate(data.matrix):
            square[i, : len(row)] = row
        square = np.tril(square) + np.tril(square, -1).T
        return square, list(data.names)
    return None


def _numeric(arr: np.ndarray, source: str) -> np.ndarray:
    """`arr` as float64, refusing kinds whose conversion would be silent nonsense."""
    check_numeric_dtype(arr.dtype, source)
    return arr.astype(np.float64, copy=False)


def check_numeric_dtype(dtype: np.dtype, source: str) -> None:
    """Refuses the dtypes `_numeric` does not convert."""
    kind = dtype.kind
    if kind in "iuf":
        return
    what = {
        "b": "booleans",
        "c": "complex numbers",
        "M": "dates",
        "m": "time spans",
        "V": "structured records",
        "O": "Python objects",
        "U": "strings",
        "S": "bytes",
    }.get(kind, str(dtype))
    raise ValueError(
        f"cannot read distances from {source}: it holds {what} (dtype {dtype}); pass real numbers"
    )


def _array_of(data: Any) -> np.ndarray:
    if isinstance(data, np.ndarray):
        return _numeric(data, "an array")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", np.exceptions.VisibleDeprecationWarning)
            arr = np.asarray(data)
    except (TypeError, ValueError, np.exceptions.VisibleDeprecationWarning) as exc:
        raise ValueError(f"cannot read distances from {type(data).__name__}: {exc}") from None
    return _numeric(arr, type(data).__name__)


def prepare(data: Any, labels: Optional[List[Any]] = None) -> Prepared:
    """Validates `data` as `embed` documents it; raises ValueError on any fault.

    Data prepared before passes as it is (with `labels`, if given, checked and put in place).
    """
    if isinstance(data, Prepared):
        if labels is not None:
            data = dataclasses.replace(data, labels=check_labels(labels, data.n))
        return data
    own_labels = None
    if isinstance(data, ke.Graph):
        n, graph = _from_module_graph(data)
        prepared = Prepared(n=n, labels=[], graph=graph)
    elif _is_networkx_graph(data):
        n, prepared, own_labels = _from_networkx(data)
    else:
        foreign = _foreign_matrix(data)
        if foreign is not None:
            arr, own_labels = foreign
        else:
            arr = _array_of(data)
        if arr.ndim == 1:
            n, metric = _from_condensed(np.ascontiguousarray(arr))
        elif arr.ndim == 2:
            n, metric = _from_square(arr)
            if metric.ndim == 2:
                prepared = Prepared(n=n, labels=[], square=metric)
        else:
            raise ValueError(
                f"distances must be a condensed 1-D array or a square 2-D matrix; "
                f"got {arr.ndim} dimensions"
            )
        if metric.ndim == 1:
            prepared = Prepared(n=n, labels=[], metric=metric)
    if labels is not None:
        prepared.labels = check_labels(labels, n)
    elif own_labels is not None:
        prepared.labels = check_labels(own_labels, n)
    else:
        prepared.labels = list(range(n))
    return prepared


#: Largest input the dense path takes: its working matrix holds 2N vertices.
DENSE_LIMIT = 16384


def prepare_points(data: Any, metric: Any) -> np.ndarray:
    """`data` as a C-contiguous (N, d) float64 array of finite coordinates, N >= 2, d >= 1."""
    check_metric(metric)
    if isinstance(data, np.ndarray):
        arr = data
    else:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error", np.exceptions.VisibleDeprecationWarning)
                arr = np.asarray(data)
        except (TypeError, ValueError, np.exceptions.VisibleDeprecationWarning):
            raise ValueError(
                "coordinates are ragged: every point needs the same number of coordinates"
            ) from None
    check_point_array(arr.dtype, arr.shape)
    arr = np.ascontiguousarray(arr, dtype=np.float64)
    bad = np.argwhere(~np.isfinite(arr))
    if bad.size:
        i, j = (int(x) for x in bad[0])
        raise non_finite_coordinates(i, j, float(arr[i, j]), len(bad))
    if metric == "cosine":
        zero = np.flatnonzero(~arr.any(axis=1))
        if zero.size:
            raise zero_rows(int(zero[0]), zero.size)
    return arr


def check_point_array(dtype: np.dtype, shape: Tuple[int, ...]) -> None:
    """Refuses an array of coordinates by its dtype and shape: numbers, (N, d), N >= 2, d >= 1."""
    if dtype.kind == "O":
        raise ValueError(
            "coordinates are ragged or hold Python objects: pass an (N, d) array of numbers"
        )
    check_numeric_dtype(dtype, "the coordinates")
    if len(shape) != 2:
        raise ValueError(
            f"coordinates must be an (N, d) array; got {len(shape)} dimensions (shape {shape})"
        )
    n, d = shape
    if n < 2:
        raise ValueError(f"need at least 2 points; got {n}")
    if d < 1:
        raise ValueError("points need at least one coordinate; the array has 0 columns")


def non_finite_coordinates(i: int, j: int, value: float, count: int) -> ValueError:
    """The refusal of coordinates whose first non-finite value, row by row, is X[i, j]."""
    return ValueError(
        f"coordinate {j} of point {i} is {value}; coordinates must be "
        f"finite ({count} non-finite in all)"
    )


def zero_rows(i: int, count: int) -> ValueError:
    """The refusal of cosine coordinates whose first row of zeros is row i."""
    return ValueError(
        f"point {i} is all zeros, so its cosine distance is undefined ({count} such points)"
    )


def graph_csr(graph: ke.Graph, n: int) -> Tuple[np.ndarray, np.ndarray]:
    """(offsets, targets) of a module Graph over 0..n-1: the neighbours of v are
    targets[offsets[v]:offsets[v+1]]."""
    adj = graph.adj_list()
    counts = np.fromiter((len(adj[v]) for v in range(n)), dtype=np.int64, count=n)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    targets = np.fromiter(
        (w for v in range(n) for w in adj[v]), dtype=np.int32, count=int(offsets[-1])
    )
    return offsets, targets


def graph_pair_source(
    offsets: np.ndarray, targets: np.ndarray
) -> Callable[[np.ndarray, np.ndarray, int], np.ndarray]:
    """Hop counts of the vertex pairs (i, j) of a graph in compressed form, on `threads`
    threads, the pairs grouped by their ends so that one search serves a vertex's pairs."""
    return lambda i, j, threads: _core.sampled_graph_distances(offsets, targets, i, j, threads)


def pair_distances(prepared: Prepared) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """A function from pairs (u, v) to the data's distances for them."""
    if prepared.graph is not None:
        source = graph_pair_source(*graph_csr(prepared.graph, prepared.n))
        return lambda u, v: source(u, v, available_cores())
    square = prepared.square
    if square is not None:
        return lambda u, v: np.where(u == v, 0.0, square[np.minimum(u, v), np.maximum(u, v)])
    metric, n = prepared.metric, prepared.n
    assert metric is not None  # neither a graph nor a square: condensed

    def condensed(u: np.ndarray, v: np.ndarray) -> np.ndarray:
        a, b = np.minimum(u, v), np.maximum(u, v)
        return metric[a * n + b - (a + 1) * (a + 2) // 2]

    return condensed
