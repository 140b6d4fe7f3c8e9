"""The weighted tree `embed` returns, with its conversions, path lengths and distortion."""

import json
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._base import DEFAULT_PAIRS, Distortion, available_cores, distortion_summary, sample_pairs
from ._checks import check_count, check_criterion
from ._deps import require
from ._input import (
    DENSE_LIMIT,
    Prepared,
    pair_distances,
    prepare,
    prepare_points,
    safe_scale,
    scale_points,
)
from ._output import tree_document
from ._sampled import DEFAULT_FIT_PAIRS, prepared_source, sampled_fit
from .hyperbolic import HyperbolicEmbedding, to_hyperbolic
from .newick import write_newick
from .plot import equal_angle, plot_tree


def _physical_memory() -> Optional[int]:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


def _ascending_ids(ids: np.ndarray, first: int) -> List[int]:
    """The distinct values of `ids` (all >= first), ascending. The construction numbers its
    Steiner vertices densely from `first`, so a mask over that range replaces a sort."""
    if ids.size == 0:
        return []
    span = int(ids.max()) - first + 1
    if span > 2 * ids.size:
        return np.unique(ids).tolist()
    seen = np.zeros(span, dtype=bool)
    seen[ids - first] = True
    return (np.flatnonzero(seen) + first).tolist()


class Tree:
    """A tree over points 0..n_points-1 and Steiner vertices n_points..2*n_points-1.

    `edges` maps (u, v), u < v, to the edge length; `labels[i]` names point i; `steiner`
    lists the Steiner vertices present, ascending.
    """

    def __init__(
        self, edges: Dict[Tuple[int, int], float], n_points: int, labels: Optional[List[Any]] = None
    ):
        self._edges: Optional[Dict[Tuple[int, int], float]] = {
            (int(u), int(v)): float(w) for (u, v), w in sorted(edges.items())
        }
        self.n_points = int(n_points)
        self.labels = list(range(self.n_points)) if labels is None else list(labels)
        if len(self.labels) != self.n_points:
            raise ValueError(f"got {len(self.labels)} labels for {self.n_points} points")
        present = {v for edge in self.edges for v in edge}
        self.steiner = sorted(v for v in present if v >= self.n_points)
        absent = [p for p in range(self.n_points) if p not in present]
        if absent:
            raise ValueError(f"tree leaves out point {absent[0]} ({len(absent)} points in all)")
        self._adjacency: Optional[Dict[int, List[Tuple[int, float]]]] = None
        self._arrays: Optional[Tuple[np.ndarray, np.ndarray]] = None
        #: Index of the trial whose tree this is, when `embed` ran several.
        self.trial: int = 0
        #: The score by which `embed` chose the tree: its average relative distortion (l1
        #: when no distance is positive), or its MAP for score="map"; None when nothing was
        #: compared.
        self.score: Optional[float] = None
        #: Figures of an on-demand run (stored_cells; searches and visited for graphs).
        self.stats: Optional[Dict[str, int]] = None
        #: The builder of the tree: "divisive" (the construction), "nj" or "spanning".
        self.topology: str = "divisive"
        #: For lengths fitted on sampled pairs: how many pairs, and the mean relative
        #: distortion on sampled pairs the fit never used (None when not measured).
        self.fit_pairs: Optional[int] = None
        self.held_out: Optional[float] = None

    @property
    def edges(self) -> Dict[Tuple[int, int], float]:
        """(u, v), u < v, ascending, to the edge length; built from the arrays on first use."""
        if self._edges is None:
            assert self._arrays is not None  # a tree holds its edges in one form or the other
            pairs, lengths = self._arrays
            self._edges = dict(zip(map(tuple, pairs.tolist()), lengths.tolist()))
        return self._edges

    @classmethod
    def from_arrays(
        cls,
        pairs: np.ndarray,
        lengths: np.ndarray,
        n_points: int,
        labels: Optional[List[Any]] = None,
    ) -> "Tree":
        """A tree from an (E, 2) array of edges (u < v, ascending) and their lengths; the
        `edges` dict is built only when asked for."""
        tree = cls({}, 0, [])
        tree.n_points = int(n_points)
        tree.labels = list(range(tree.n_points)) if labels is None else list(labels)
        if len(tree.labels) != tree.n_points:
            raise ValueError(f"got {len(tree.labels)} labels for {tree.n_points} points")
        pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        ends = pairs.ravel()
        tree.steiner = _ascending_ids(ends[ends >= tree.n_points], tree.n_points)
        present = np.zeros(tree.n_points, dtype=bool)
        present[ends[ends < tree.n_points]] = True
        absent = np.flatnonzero(~present)
        if absent.size:
            raise ValueError(
                f"tree leaves out point {int(absent[0])} ({absent.size} points in all)"
            )
        tree._edges = None
        tree._arrays = (pairs, np.asarray(lengths, dtype=np.float64))
        return tree

    def __repr__(self) -> str:
        return (
            f"Tree(n_points={self.n_points}, steiner={len(self.steiner)}, edges={len(self.edges)})"
        )

    @property
    def vertices(self) -> List[int]:
        """Points then Steiner vertices, ascending."""
        return list(range(self.n_points)) + self.steiner

    def adjacency(self) -> Dict[int, List[Tuple[int, float]]]:
        """Each vertex's (neighbour, edge length) pairs."""
        if self._adjacency is None:
            adj: Dict[int, List[Tuple[int, float]]] = {v: [] for v in self.vertices}
            for (u, v), w in self.edges.items():
                adj[u].append((v, w))
                adj[v].append((u, w))
            self._adjacency = adj
        return self._adjacency

    def default_root(self) -> int:
        """The lowest Steiner vertex, or point 0 when the tree has none."""
        return self.steiner[0] if self.steiner else 0

    def rooted(
        self, root: Optional[int] = None
    ) -> Tuple[List[int], Dict[int, Optional[int]], Dict[int, float]]:
        """(preorder, parent, length to parent) of the tree hung from `root`."""
        root = self.default_root() if root is None else root
        adj = self.adjacency()
        if root not in adj:
            raise ValueError(f"root {root} is not a vertex of the tree")
        parent: Dict[int, Optional[int]] = {root: None}
        length = {root: 0.0}
        order: List[int] = []
        stack = [root]
        while stack:
            v = stack.pop()
            order.append(v)
            # reversed so that children are visited in ascending order
            for w, d in sorted(adj[v], reverse=True):
                if w not in parent:
                    parent[w] = v
                    length[w] = d
                    stack.append(w)
        return order, parent, length

    def edge_arrays(self) -> Tuple[np.ndarray, np.ndarray]:
        """The edges as an (E, 2) int64 array, ascending, and their E lengths."""
        if self._arrays is None:
            pairs = np.array(list(self.edges), dtype=np.int64).reshape(-1, 2)
            lengths = np.fromiter(self.edges.values(), dtype=np.float64, count=len(self.edges))
            self._arrays = (pairs, lengths)
        return self._arrays

    def distances(self) -> np.ndarray:
        """Tree path lengths between points, condensed (scipy pdist layout).

        Native: one walk of the tree per point, O(N * V) time on every core, the interpreter
        lock released.
        Refused with ValueError when the N*(N-1)/2 values would not fit in memory.
        """
        n = self.n_points
        needed = n * (n - 1) // 2 * 8
        available = _physical_memory()
        if available is not None and needed > available:
            raise ValueError(
                f"the path lengths between {n} points take {needed / 2**30:.1f} GiB, "
                f"more than this machine's {available / 2**30:.1f} GiB; "
                f"Tree.distortion compares a tree with its data without them"
            )
        pairs, lengths = self.edge_arrays()
        return _core.tree_point_distances(n, pairs, lengths, available_cores())

    def distortion(
        self, data: Any, *, metric: Optional[str] = None, pairs: Optional[int] = None, seed: int = 0
    ) -> Distortion:
        """Distortion of the tree against `data`, which takes any form `embed` accepts, or
        coordinates as `embed_points` takes them when `metric` is given.

        pairs=None compares every point pair, native and streamed (no N x N array) on every
        core, the interpreter lock released, up to 16,384 points, and samples `DEFAULT_PAIRS`
        pairs beyond; pairs=K compares K point pairs drawn uniformly (u != v, with repetition)
        from `seed`. Coordinates need `metric`; up to 16,384 of them are compared on every pair
        from their computed distances. The result does not depend on the number of cores.
        """
        if pairs is not None:
            pairs = check_count(pairs, "pairs", or_none=True)
        # Coordinates are compared scaled, as they were embedded, and the additive figures
        # scaled back: their distances as given may have overflowed or underflowed.
        factor = 1.0
        if metric is not None:
            X, factor = scale_points(prepare_points(data, metric), metric)
            n = X.shape[0]
            distances = lambda u, v: _core.point_pair_distances(X, u, v, metric)  # noqa: E731
            prepared = None
        else:
            prepared = data if isinstance(data, Prepared) else prepare(data)
            n = prepared.n
            distances = None
        if n != self.n_points:
            raise ValueError(f"data has {n} points, the tree {self.n_points}")
        edge_pairs, lengths = self.edge_arrays()
        if factor != 1.0:
            lengths = lengths / factor
        if pairs is None and n > DENSE_LIMIT:
            pairs = DEFAULT_PAIRS
        if pairs is None:
            if prepared is None:
                # Coordinates of at most DENSE_LIMIT points: their distances fit in memory.
                assert metric is not None
                condensed = _core.point_distances(X, metric)
            elif prepared.metric is None and prepared.square is not None:
                raise ValueError(
                    "comparing every pair needs the condensed distances; pass "
                    "pairs=K to sample K pairs instead"
                )
            else:
                condensed = prepared.condensed()
            summary = Distortion(
                *_core.tree_distortion(
                    self.n_points, edge_pairs, lengths, condensed, available_cores()
                )
            )
            return summary._replace(l1=summary.l1 * factor, linf=summary.linf * factor)
        if distances is None:
            assert prepared is not None  # coordinates came with their own distances
            distances = pair_distances(prepared)
        u, v = sample_pairs(n, pairs, seed)
        tree_lengths = _core.tree_pair_distances(n, edge_pairs, lengths, u, v)
        summary = distortion_summary(tree_lengths, distances(u, v))
        return summary._replace(l1=summary.l1 * factor, linf=summary.linf * factor)

    def refit(self, data: Any, *, criterion: str = "ols", pairs: Optional[int] = None) -> "Tree":
        """A new tree of the same shape whose edge lengths best fit `data` (any form `embed`
        accepts; graphs by their shortest-path metric) by non-negative least squares:
        criterion "ols" minimises the sum of (d_T - d)**2, "relative" the sum of
        ((d_T - d) / d)**2 (d below the least positive distance counting as that distance).

        pairs=None fits over all point pairs up to 16,384 points and, beyond, on sampled pairs
        as pairs=32 does; pairs=K fits on K pairs per point drawn from the tree (for the OLS
        criterion one, for the relative one an eighth of them the point's nearest in the tree,
        the others uniform; seeded), whose distances are computed once from the data (graphs
        by breadth-first search, arrays read in place): linear in N * K, for any N. This tree
        is left unchanged. Native, on every core, the interpreter lock released.
        """
        criterion = check_criterion(criterion)
        if pairs is not None:
            pairs = check_count(pairs, "pairs", or_none=True)
        prepared = data if isinstance(data, Prepared) else prepare(data)
        if prepared.n != self.n_points:
            raise ValueError(f"data has {prepared.n} points, the tree {self.n_points}")
        edge_pairs, lengths = self.edge_arrays()
        threads = available_cores()
        fit_pairs = None
        if pairs is None and prepared.n <= DENSE_LIMIT and prepared.square is None:
            metric, factor = safe_scale(prepared.condensed())
            fitted, _, _ = _core.fit_edge_lengths(
                self.n_points, edge_pairs, lengths / factor, metric, criterion, n_threads=threads
            )
        else:
            distances, factor = prepared_source(prepared)
            fitted, fit_pairs, _ = sampled_fit(
                self.n_points,
                edge_pairs,
                lengths / factor,
                distances,
                criterion,
                threads,
                per_point=pairs or DEFAULT_FIT_PAIRS,
            )
        tree = Tree.from_arrays(edge_pairs, fitted * factor, self.n_points, self.labels)
        tree.topology = self.topology
        tree.fit_pairs = fit_pairs
        return tree

    def to_hyperbolic(
        self, tau: Optional[float] = None, *, root: Optional[int] = None, dim: int = 2
    ) -> HyperbolicEmbedding:
        """Sarkar's embedding in the hyperbolic plane, or in `dim` dimensions; see
        `kelvaran.hyperbolic.to_hyperbolic`."""
        return to_hyperbolic(self, tau, root=root, dim=dim)

    def to_networkx(self) -> Any:
        """A networkx Graph: nodes carry `kind` ("point" or "steiner") and `label`."""
        nx = require("networkx", "for Tree.to_networkx")
        graph = nx.Graph()
        for p in range(self.n_points):
            graph.add_node(p, kind="point", label=self.labels[p])
        for s in self.steiner:
            graph.add_node(s, kind="steiner", label=None)
        for (u, v), w in self.edges.items():
            graph.add_edge(u, v, weight=w)
        return graph

    def to_newick(
        self, *, root: Any = None, midpoint: bool = False, leaves: bool = True, precision: int = 12
    ) -> str:
        """Newick text of the tree.

        root: a point label, or a vertex id when no label matches; default `default_root()`.
        midpoint: root at the middle of the longest path between two points instead, on a
            new unnamed vertex where that falls inside an edge.
        leaves: every point on a leaf; a point inside the tree becomes an unnamed vertex
            with a zero-length leaf of its name. False names internal vertices instead.
        precision: significant digits of branch lengths.

        Labels are quoted where Newick needs it; labels that would print alike raise
        ValueError. Written without recursion, so any depth works.
        """
        text = write_newick(
            self, root=root, midpoint_root=midpoint, leaves=leaves, precision=precision
        )
        assert text is not None  # returned, since no stream was given
        return text

    def to_edge_list(self) -> List[Tuple[int, int, float]]:
        """(u, v, length) for every edge, u < v, ascending."""
        return [(u, v, w) for (u, v), w in self.edges.items()]

    def to_json(self) -> str:
        """JSON: {"n_points", "labels", "steiner", "edges": [[u, v, length], ...]}.

        Labels are kept where JSON can hold them (numpy scalars unwrapped, tuples as lists),
        otherwise written as text; NaN and infinities never appear: non-finite labels are
        written as text, non-finite lengths as null.
        """
        return json.dumps(tree_document(self), allow_nan=False)

    def layout(self, root: Optional[int] = None) -> Dict[int, Tuple[float, float]]:
        """Equal-angle drawing positions: each subtree gets a wedge in proportion to its points."""
        return equal_angle(self, root)[0]

    def plot(
        self,
        path: Union[None, str, Path] = None,
        *,
        ax: Any = None,
        layout: str = "equal-angle",
        labels: Optional[bool] = None,
        size: Union[None, float, Sequence[float]] = None,
    ) -> Any:
        """Draws the tree with matplotlib and returns the figure.

        path: a .png, .pdf or .svg file to save the drawing into.
        ax: matplotlib axes to draw into (the figure is then the caller's).
        layout: "equal-angle" (unrooted, each subtree a wedge in proportion to its points) or
            "rectangular" (a phylogram hung from the default root).
        labels: True or False to show or hide point labels; None shows them for trees of at
            most `kelvaran.plot.PLOT_LABEL_LIMIT` points. Labels that would overlap are
            moved outwards or left out.
        size: the figure's (width, height) in inches, or one number for both.

        Points are blue circles, Steiner vertices small grey squares; a scale bar gives the
        unit of length.
        """
        return plot_tree(self, path, ax=ax, layout=layout, labels=labels, size=size)
