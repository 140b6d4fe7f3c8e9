"""Hyperbolic embeddings of trees by Sarkar's construction, exact in float64 at any scale.

    import kelvaran
    tree = kelvaran.embed(graph)
    emb = tree.to_hyperbolic()          # tau and root chosen as documented below
    emb.distance(0, 1) / emb.tau        # close to the tree's path length
    emb.to_poincare()                   # float64 (N, 2) at the default tau, else decimal strings
    tree.to_hyperbolic(dim=10)          # in 10 dimensions: (N, 10) Poincare ball coordinates

Every edge length is multiplied by tau and the tree is drawn in the hyperbolic plane
(curvature -1): the root at the origin, each vertex's children at equal angles around it,
skipping the direction of its parent. In `dim` > 2 dimensions the children are spread over the
sphere of directions instead, as Sala et al. do, far apart from each other and from the parent
(`_core.sphere_spread`: the ends of the axes, then a repulsion that keeps the set of largest
smallest angle), so that siblings stay far apart at the small tau float64 allows. The native
form keeps, for every vertex and each of its ancestors, their distance and the directions from
each to the other (and, in more dimensions, the rotation between their frames); a distance is
solved in the frame of the two vertices' lowest common ancestor, so no step ever needs the
coordinates, whose float64 values collapse onto the boundary once tau * height passes about 37.
"""

import json
import math
import numbers
import os
from typing import Any, Dict, List, Optional, Protocol, Tuple, Union

import numpy as np

from . import _core
from ._atomic import AtomicFiles, write_file
from ._base import Distortion, distortion_summary
from ._checks import check_count, check_dim, check_positive
from ._input import Prepared, prepare
from ._output import json_value

#: map_score ranks from every vertex up to this many points and samples vertices beyond.
MAP_ALL_LIMIT = 20_000
#: Bits beyond the ones the scale takes up, for distances accurate to about 1e-6.
GUARD_BITS = 30
_LOG2_E = 1.0 / math.log(2.0)
_FLOAT64_BITS = 53
#: Under the default tau, edges shorter than this share of the longest are embedded at length
#: zero: float64 cannot place two vertices 1e-8 of the height apart to 1e-9 of their distance
#: at any tau, and a fit leaves such slivers where the best length is zero.
SLIVER = 2.0**-20
_COMPOSITION_BITS = 64


class HyperbolicEmbedding:
    """Sarkar's embedding of a tree's vertices in hyperbolic space of `dim` dimensions (the
    plane by default), edges scaled by `tau`.

    Built by `to_hyperbolic`. Vertices are named by their ids in the tree (points 0..n_points-1,
    then Steiner vertices). Read-only; its methods may run on several threads at once.
    """

    def __init__(self, form: Any, labels: List[Any]):
        self._form = form
        self._labels = list(labels)

    def __repr__(self) -> str:
        return (
            f"HyperbolicEmbedding(tau={self.tau!r}, root={self.root}, dim={self.dim}, "
            f"n_points={self.n_points}, height={self.height!r})"
        )

    @property
    def tau(self) -> float:
        """The scale every edge length was multiplied by."""
        return self._form.tau

    @property
    def dim(self) -> int:
        """The dimensions of the space: Poincare rows have dim values, hyperboloid dim + 1."""
        return int(self._form.dim)

    @property
    def root(self) -> int:
        """The vertex at the origin."""
        return int(self._form.root)

    @property
    def n_points(self) -> int:
        return int(self._form.n_points)

    @property
    def added_distortion(self) -> float:
        """Mean |d_H / tau - d_T| / d_T over 2,000 point pairs drawn from a fixed seed: what
        the scale adds to the tree's own distortion."""
        return self._form.added_distortion

    @property
    def height(self) -> float:
        """The largest path length (unscaled) from the root to a vertex."""
        return self._form.height

    @property
    def labels(self) -> List[Any]:
        """The points' labels, as in the tree."""
        return list(self._labels)

    @property
    def vertices(self) -> List[int]:
        """Vertex ids in the row order of the coordinates: points, then Steiner vertices."""
        return [int(v) for v in self._form.vertices]

    def distance(self, u: int, v: int) -> float:
        """Hyperbolic distance between vertices u and v (not divided by tau)."""
        return self._form.distance(int(u), int(v))

    def distances(self) -> np.ndarray:
        """Hyperbolic distances between the points, condensed (scipy pdist layout), not divided
        by tau. O(N^2), on all cores, without the GIL; ValueError beyond 1 GiB (16,384 points).
        """
        return self._form.point_distances()

    def distortion(self, data: Any) -> Distortion:
        """Distortion of d_H / tau against `data` (any form `kelvaran.embed` accepts), defined as
        in `Tree.distortion`."""
        prepared = data if isinstance(data, Prepared) else prepare(data)
        if prepared.n != self.n_points:
            raise ValueError(f"data has {prepared.n} points, the embedding {self.n_points}")
        return distortion_summary(self.distances() / self.tau, prepared.condensed())

    def map_score(self, G: Any, *, sample: Optional[int] = None, seed: int = 0) -> float:
        """Mean average precision of the graph neighbours of G's nodes among all points ranked
        by hyperbolic distance (ties count against the neighbour).

        G: a networkx graph whose nodes are the points' labels or the point indices 0..N-1.
        Every node with a neighbour is scored when there are at most MAP_ALL_LIMIT points;
        otherwise, or when `sample` is given, `sample` (default MAP_ALL_LIMIT) of them drawn
        with numpy's generator seeded by `seed`. O(rows * N log degree), native, on all cores.
        """
        index = self._point_index(G)
        adjacency = {
            index[node]: sorted({index[w] for w in G.neighbors(node)} - {index[node]})
            for node in G.nodes
        }
        rows = sorted(p for p, near in adjacency.items() if near)
        if not rows:
            raise ValueError("the graph has no edges between distinct points to score")
        if sample is not None or self.n_points > MAP_ALL_LIMIT:
            count = MAP_ALL_LIMIT if sample is None else check_count(sample, "sample")
            if count < len(rows):
                chosen = np.random.default_rng(seed).choice(len(rows), size=count, replace=False)
                rows = [rows[k] for k in sorted(chosen)]
        offset = np.zeros(len(rows) + 1, dtype=np.uint64)
        offset[1:] = np.cumsum([len(adjacency[r]) for r in rows])
        neighbour = [w for r in rows for w in adjacency[r]]
        return self._form.map_score(rows, offset, neighbour)

    def _point_index(self, G: Any) -> Dict[Any, int]:
        nodes = list(G.nodes)
        try:
            by_label = {label: p for p, label in enumerate(self._labels)}
            if len(by_label) == self.n_points and all(node in by_label for node in nodes):
                return {node: by_label[node] for node in nodes}
        except TypeError:
            pass
        for node in nodes:
            if (
                isinstance(node, bool)
                or not isinstance(node, numbers.Integral)
                or not 0 <= int(node) < self.n_points
            ):
                raise ValueError(
                    f"graph node {node!r} is neither a point label nor a point "
                    f"index 0..{self.n_points - 1}"
                )
        return {node: int(node) for node in nodes}

    def bits_needed(self, model: str = "poincare") -> int:
        """Bits of the coordinates that keep distances accurate to about 1e-6.

        Poincare disk: absolute precision, as a point at distance r from the origin lies
        2 e^-r from the boundary: log2(e) * tau * height + GUARD_BITS. Hyperboloid: relative
        precision, twice the scale's share, since a Minkowski product of two points near height
        r cancels e^(2r) down to the cosh of their distance.
        """
        share = {"poincare": 1, "hyperboloid": 2}.get(model)
        if share is None:
            raise ValueError(f"model must be 'poincare' or 'hyperboloid'; got {model!r}")
        return math.ceil(share * _LOG2_E * self.tau * self.height) + GUARD_BITS

    def to_poincare(self, bits: Optional[int] = None) -> np.ndarray:
        """Poincare disk coordinates (x, y) of every vertex, one row each in `vertices` order;
        `dim` values a row in the Poincare ball of more dimensions.

        A float64 (N, dim) array, computed natively in O(N), wherever float64 is exact at this
        tau (every point inside the disk, pair distances within 1e-9 relative), as it is at
        the default tau. Otherwise, or for bits > 53, decimal strings (object array) computed
        with mpmath from the form's edges (composed Moebius maps; Lorentz boosts in more
        dimensions) at `bits` of absolute
        precision plus 64 guard bits; default `bits_needed("poincare")`, and fewer is refused.
        bits <= 53 asks for float64 and is refused where float64 is not exact.
        """
        return self._coordinates("poincare", bits)

    def to_hyperboloid(self, bits: Optional[int] = None) -> np.ndarray:
        """Hyperboloid coordinates (x0, x1, x2), x0^2 - x1^2 - x2^2 = 1, of every vertex
        (dim + 1 values a row in more dimensions), as `to_poincare` (float64 (N, dim + 1) where
        exact) but with `bits` of relative precision,
        default `bits_needed("hyperboloid")`. Exact means distances from
        2 asinh(sqrt(|x1 - y1|^2 + |x2 - y2|^2 - |x0 - y0|^2) / 2); acosh(x0 y0 - x1 y1 - x2 y2)
        loses relative precision like 1e-16 / d^2 for close points at any scale."""
        return self._coordinates("hyperboloid", bits)

    def _coordinates(self, model: str, bits: Optional[int]) -> np.ndarray:
        needed = self.bits_needed(model)
        bits = None if bits is None else check_count(bits, "bits")
        if (bits is None or bits <= _FLOAT64_BITS) and self._form.float64_exact:
            return self._form.coordinates(model)
        if bits is not None and bits <= _FLOAT64_BITS:
            raise ValueError(
                f"{model} coordinates at tau={self.tau!r} (height {self.height!r}) "
                f"are not exact in float64, which holds them up to "
                f"tau={self._form.largest_float64_tau():.6g}; they need at least "
                f"{max(needed, _FLOAT64_BITS + 1)} bits, as decimal strings; "
                f"got bits={bits}"
            )
        bits = needed if bits is None else bits
        if bits < needed:
            raise ValueError(
                f"{model} coordinates at tau={self.tau!r} (height {self.height!r}) "
                f"need at least {needed} bits for distances accurate to 1e-6; "
                f"got bits={bits}"
            )
        import mpmath

        if self.dim > 2:
            return _decimal_rows(_hyperboloid_points(self._form, bits), model, bits)
        # The Moebius maps lose a few bits per level; 1 - |z|^2 for the hyperboloid loses the
        # scale's share again.
        precision = bits + _COMPOSITION_BITS
        if model == "hyperboloid":
            precision += self.bits_needed("poincare")
        points = _poincare_points(self._form, precision)
        digits = math.ceil(bits * math.log10(2.0)) + 2
        rows = []
        with mpmath.workprec(precision):
            for z in points:
                values: Tuple[Any, ...]
                if model == "poincare":
                    values = (z.real, z.imag)
                else:
                    square = z.real**2 + z.imag**2
                    scale = 1 / (1 - square)
                    values = ((1 + square) * scale, 2 * z.real * scale, 2 * z.imag * scale)
                rows.append([mpmath.nstr(x, digits) for x in values])
        return np.array(rows, dtype=object)


def _poincare_points(form: Any, precision: int) -> List[Any]:
    """The vertices' points in the Poincare disk, mpmath complex numbers at `precision` bits.

    Each vertex is carried to its place by the isometry z -> (z + c) / (1 + conj(c) z) that
    takes the origin to its parent c; the derivative of that map turns directions by
    conj(w) / w, w = 1 + conj(c) q, which each vertex's frame accumulates.
    """
    import mpmath

    parent, depth, length, direction = form.parents()
    order = np.argsort(depth, kind="stable")
    count = len(parent)
    points: List[Any] = [None] * count
    frames: List[Any] = [None] * count
    with mpmath.workprec(precision):
        for v in order:
            p = int(parent[v])
            if p < 0:
                points[v], frames[v] = mpmath.mpc(0), mpmath.mpc(1)
                continue
            c, frame = points[p], frames[p]
            q = (
                mpmath.tanh(mpmath.mpf(float(length[v])) / 2)
                * mpmath.expj(mpmath.mpf(float(direction[v])))
                * frame
            )
            w = 1 + mpmath.conj(c) * q
            points[v] = (q + c) / w
            frames[v] = frame * mpmath.conj(w) / w
    return points


def _hyperboloid_points(form: Any, bits: int) -> List[List[Any]]:
    """The vertices' points on the hyperboloid in dim > 2 dimensions, lists of dim + 1 mpmath
    numbers good to `bits` relative.

    Each vertex carries the Lorentz map that takes the origin to it and the origin's frame to
    its own: its parent's, composed with the boost of the edge's length along the edge's
    direction, which moves frames along its axis by parallel transport. A product's error
    grows with the boosts' sizes, up to e^(2 tau height), which the guard bits pay for.
    """
    import mpmath

    parent, depth, length, direction = form.parents()
    order = np.argsort(depth, kind="stable")
    width = form.dim + 1
    maps: List[Any] = [None] * len(parent)
    points: List[Any] = [None] * len(parent)
    growth = math.ceil(2 * _LOG2_E * form.tau * form.height)
    with mpmath.workprec(bits + _COMPOSITION_BITS + growth):
        for v in order:
            p = int(parent[v])
            if p < 0:
                maps[v] = [[mpmath.mpf(int(i == j)) for j in range(width)] for i in range(width)]
            else:
                b = mpmath.mpf(float(length[v]))
                heading = [mpmath.mpf(float(x)) for x in direction[v]]
                norm = mpmath.sqrt(mpmath.fsum(x * x for x in heading))
                heading = [x / norm for x in heading]
                sh, ch = mpmath.sinh(b), mpmath.cosh(b) - 1
                rows = []
                for row in maps[p]:
                    along = mpmath.fsum(row[k + 1] * heading[k] for k in range(form.dim))
                    rows.append(
                        [row[0] + ch * row[0] + sh * along]
                        + [
                            row[k + 1] + (sh * row[0] + ch * along) * heading[k]
                            for k in range(form.dim)
                        ]
                    )
                maps[v] = rows
            points[v] = [row[0] for row in maps[v]]
    return points


def _decimal_rows(points: List[List[Any]], model: str, bits: int) -> np.ndarray:
    """Hyperboloid points as rows of decimal strings of `bits`: the points themselves, or their
    Poincare ball images x[1:] / (1 + x[0])."""
    import mpmath

    digits = math.ceil(bits * math.log10(2.0)) + 2
    rows = []
    with mpmath.workprec(bits + _COMPOSITION_BITS):
        for x in points:
            values = x if model == "hyperboloid" else [c / (1 + x[0]) for c in x[1:]]
            rows.append([mpmath.nstr(c, digits) for c in values])
    return np.array(rows, dtype=object)


class TreeArrays(Protocol):
    """What `to_hyperbolic` reads of a tree: its points, their labels and its edge arrays."""

    n_points: int
    labels: List[Any]

    def edge_arrays(self) -> Tuple[np.ndarray, np.ndarray]: ...


def to_hyperbolic(
    tree: TreeArrays, tau: Optional[float] = None, *, root: Optional[int] = None, dim: int = 2
) -> HyperbolicEmbedding:
    """The `HyperbolicEmbedding` of every vertex of `tree` (a `kelvaran.Tree`).

    dim: the dimensions of the space, a whole number from 2 (the plane) to
        MAX_HYPERBOLIC_DIM (64). Vertices of many children lose less at the float64 tau in
        more dimensions, where their children spread over a sphere; the ancestor table takes
        dim^2 times the memory, and without it distances walk the tree.
    root: a vertex id; default the tree's centre, the vertex whose farthest vertex is nearest,
        which keeps tau * height, and so the coordinates' bits, least.
    tau: the scale, a finite number > 0; default the largest tau (to 0.6%) at which float64
        Poincare and hyperboloid coordinates are exact: every vertex strictly inside the disk
        and, by a rounding bound on each vertex's nearest vertices, pair distances from the
        float64 coordinates within 1e-9 relative of the exact ones. `added_distortion` says
        what that tau costs. Where no tau is, the smallest power of two at which the mean
        relative gap between d_H / tau and the path lengths, over 2,000 point pairs drawn from
        a fixed seed, is below 1e-3. Native, O(N log range), no GIL, Ctrl-C stops it. Edges
        shorter than SLIVER times the longest are then embedded at length zero, which moves
        no path by more than that share per edge and lets float64 hold the coordinates.
    Raises ValueError for a bad tau, root or dim or an empty tree.
    """
    tau = None if tau is None else check_positive(tau, "tau")
    dim = check_dim(dim)
    if tree.n_points < 1:
        raise ValueError("an empty tree has no hyperbolic embedding")
    if root is not None and (isinstance(root, bool) or not isinstance(root, numbers.Integral)):
        raise ValueError(f"root must be a vertex id; got {root!r}")
    edges, lengths = tree.edge_arrays()
    if tau is None and len(lengths):
        slivers = (lengths > 0) & (lengths < SLIVER * lengths.max())
        if slivers.any():
            lengths = np.where(slivers, 0.0, lengths)
    form = _core.build_hyperbolic(
        tree.n_points, edges, lengths, tau, None if root is None else int(root), dim
    )
    return HyperbolicEmbedding(form, tree.labels)


def write_hyperbolic_json(
    embedding: HyperbolicEmbedding,
    path: Union[str, "os.PathLike[str]"],
    bits: Optional[int] = None,
    *,
    files: Optional[AtomicFiles] = None,
) -> None:
    """Writes tau, root, dim, the added distortion, vertices, the points' labels and Poincare
    coordinates as JSON to `path`, atomically: the file is replaced only once complete, or with
    the rest of `files` (an `AtomicFiles`) when given. Coordinates are JSON numbers where float64
    holds them exactly (as at the default tau; "bits" is then 53), else decimal strings of
    `bits` as in `to_poincare`."""
    coordinates = embedding.to_poincare(bits)
    as_float = coordinates.dtype == np.float64
    if as_float:
        used = _FLOAT64_BITS
        rows: List[List[Any]] = coordinates.tolist()
    else:
        used = embedding.bits_needed() if bits is None else int(bits)
        rows = [[str(x) for x in row] for row in coordinates]
    document = {
        "tau": embedding.tau,
        "root": embedding.root,
        "dim": embedding.dim,
        "model": "poincare",
        "bits": used,
        "added_distortion": json_value(embedding.added_distortion),
        "vertices": embedding.vertices,
        "labels": [json_value(label) for label in embedding.labels],
        "coordinates": rows,
    }

    write_file(path, lambda out: json.dump(document, out, allow_nan=False), files, text=True)


def point_coordinates(embedding: HyperbolicEmbedding) -> np.ndarray:
    """The float64 Poincare coordinates of the points alone, one row each in input order.
    Raises ValueError where float64 does not hold them exactly at the embedding's tau."""
    try:
        coordinates = embedding.to_poincare(_FLOAT64_BITS)
    except ValueError:
        raise ValueError(
            f"float64 does not hold the coordinates at tau={embedding.tau!r} "
            f"exactly; write them as JSON, which takes decimal strings"
        ) from None
    vertices = np.asarray(embedding.vertices)
    rows = np.flatnonzero(vertices < embedding.n_points)
    return coordinates[rows[np.argsort(vertices[rows])]]


def write_hyperbolic_npy(
    embedding: HyperbolicEmbedding,
    path: Union[str, "os.PathLike[str]"],
    *,
    files: Optional[AtomicFiles] = None,
) -> None:
    """Writes `point_coordinates(embedding)` as a .npy file, atomically as
    `write_hyperbolic_json` does."""
    coordinates = point_coordinates(embedding)

    write_file(path, lambda out: np.save(out, coordinates, allow_pickle=False), files)
