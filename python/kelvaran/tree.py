"""The weighted tree `embed` returns, with its conversions, path lengths and distortion."""

import json
import math
import re
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from ._deps import require

_NEEDS_QUOTES = re.compile(r"[\s()\[\]':;,_]")
#: Trees with at most this many points get their labels drawn by `Tree.plot`.
PLOT_LABEL_LIMIT = 40


class Distortion(NamedTuple):
    """How far tree path lengths d_T are from the input distances d, over all point pairs."""

    average: float
    """Mean of |d_T - d| / d over pairs with d > 0 (nan when there are none)."""
    maximum: float
    """Maximum of |d_T - d| / d over pairs with d > 0 (nan when there are none)."""
    l1: float
    """Mean of |d_T - d| over all pairs."""
    linf: float
    """Maximum of |d_T - d| over all pairs."""


def _newick_label(label):
    text = str(label)
    if text and not _NEEDS_QUOTES.search(text):
        return text
    return "'" + text.replace("'", "''") + "'"


class Tree:
    """A tree over points 0..n_points-1 and Steiner vertices n_points..2*n_points-1.

    `edges` maps (u, v), u < v, to the edge length; `labels[i]` names point i; `steiner`
    lists the Steiner vertices present, ascending.
    """

    def __init__(self, edges: Dict[Tuple[int, int], float], n_points: int,
                 labels: Optional[List[Any]] = None):
        self.edges = {(int(u), int(v)): float(w) for (u, v), w in sorted(edges.items())}
        self.n_points = int(n_points)
        self.labels = list(range(self.n_points)) if labels is None else list(labels)
        if len(self.labels) != self.n_points:
            raise ValueError(f"got {len(self.labels)} labels for {self.n_points} points")
        present = {v for edge in self.edges for v in edge}
        self.steiner = sorted(v for v in present if v >= self.n_points)
        absent = [p for p in range(self.n_points) if p not in present]
        if absent:
            raise ValueError(f"tree leaves out point {absent[0]} ({len(absent)} points in all)")
        self._adjacency = None

    def __repr__(self):
        return (f"Tree(n_points={self.n_points}, steiner={len(self.steiner)}, "
                f"edges={len(self.edges)})")

    @property
    def vertices(self) -> List[int]:
        """Points then Steiner vertices, ascending."""
        return list(range(self.n_points)) + self.steiner

    def adjacency(self) -> Dict[int, List[Tuple[int, float]]]:
        """Each vertex's (neighbour, edge length) pairs."""
        if self._adjacency is None:
            adj = {v: [] for v in self.vertices}
            for (u, v), w in self.edges.items():
                adj[u].append((v, w))
                adj[v].append((u, w))
            self._adjacency = adj
        return self._adjacency

    def default_root(self) -> int:
        """The lowest Steiner vertex, or point 0 when the tree has none."""
        return self.steiner[0] if self.steiner else 0

    def rooted(self, root: Optional[int] = None):
        """(preorder, parent, length to parent) of the tree hung from `root`."""
        root = self.default_root() if root is None else root
        adj = self.adjacency()
        if root not in adj:
            raise ValueError(f"root {root} is not a vertex of the tree")
        parent = {root: None}
        length = {root: 0.0}
        order = []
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

    def distances(self) -> np.ndarray:
        """Tree path lengths between points, condensed (scipy pdist layout).

        One iterative walk of the tree per point: O(N * V) for V vertices.
        """
        n = self.n_points
        index = {v: i for i, v in enumerate(self.vertices)}
        adj = [[(index[w], d) for w, d in self.adjacency()[v]] for v in self.vertices]
        out = np.empty(n * (n - 1) // 2)
        start = 0
        dist = [0.0] * len(adj)
        for p in range(n - 1):
            dist[p] = 0.0
            stack = [(p, -1)]
            while stack:
                v, came_from = stack.pop()
                for w, d in adj[v]:
                    if w != came_from:
                        dist[w] = dist[v] + d
                        stack.append((w, v))
            out[start:start + n - 1 - p] = dist[p + 1:n]
            start += n - 1 - p
        return out

    def distortion(self, data) -> Distortion:
        """Distortion of the tree against `data`, which takes any form `embed` accepts."""
        from ._input import Prepared, prepare

        prepared = data if isinstance(data, Prepared) else prepare(data)
        if prepared.n != self.n_points:
            raise ValueError(f"data has {prepared.n} points, the tree {self.n_points}")
        expected = prepared.condensed()
        error = np.abs(self.distances() - expected)
        positive = expected > 0
        if positive.any():
            relative = error[positive] / expected[positive]
            average, maximum = float(relative.mean()), float(relative.max())
        else:
            average = maximum = math.nan
        return Distortion(average, maximum, float(error.mean()), float(error.max()))

    def to_hyperbolic(self, tau=None, *, root=None):
        """Sarkar's embedding in the hyperbolic plane; see `kelvaran.hyperbolic.to_hyperbolic`."""
        from .hyperbolic import to_hyperbolic
        return to_hyperbolic(self, tau, root=root)

    def to_networkx(self):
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

    def to_newick(self, root: Optional[int] = None) -> str:
        """Newick text hung from vertex `root` (default: `default_root()`).

        Points are named by their labels, also where they are internal vertices; Steiner
        vertices stay unnamed. Written without recursion, so any depth works.
        """
        order, parent, length = self.rooted(root)
        root = order[0]
        children = {v: [] for v in order}
        for v in order[1:]:
            children[parent[v]].append(v)
        for kids in children.values():
            kids.sort()

        def name(v):
            return _newick_label(self.labels[v]) if v < self.n_points else ""

        out = []
        stack = [[root, 0]]
        if children[root]:
            out.append("(")
        while stack:
            top = stack[-1]
            v, i = top
            kids = children[v]
            if i < len(kids):
                if i:
                    out.append(",")
                top[1] += 1
                child = kids[i]
                if children[child]:
                    out.append("(")
                    stack.append([child, 0])
                else:
                    out.append(f"{name(child)}:{length[child]!r}")
            else:
                stack.pop()
                if kids:
                    out.append(")")
                out.append(name(v) if v == root else f"{name(v)}:{length[v]!r}")
        out.append(";")
        return "".join(out)

    def to_edge_list(self) -> List[Tuple[int, int, float]]:
        """(u, v, length) for every edge, u < v, ascending."""
        return [(u, v, w) for (u, v), w in self.edges.items()]

    def to_json(self) -> str:
        """JSON with n_points, labels, steiner and edges as [u, v, length] triples."""
        return json.dumps({
            "n_points": self.n_points,
            "labels": self.labels,
            "steiner": self.steiner,
            "edges": [list(edge) for edge in self.to_edge_list()],
        }, default=str)

    def layout(self, root: Optional[int] = None) -> Dict[int, Tuple[float, float]]:
        """Equal-angle drawing positions: each subtree gets a wedge in proportion to its leaves."""
        order, parent, length = self.rooted(root)
        leaves = {v: 0 for v in order}
        for v in reversed(order):
            if leaves[v] == 0:
                leaves[v] = 1
            if parent[v] is not None:
                leaves[parent[v]] += leaves[v]
        children = {v: [] for v in order}
        for v in order[1:]:
            children[parent[v]].append(v)
        pos = {order[0]: (0.0, 0.0)}
        wedge = {order[0]: (0.0, 2 * math.pi)}
        for v in order:
            low, high = wedge[v]
            for child in sorted(children[v]):
                span = (high - low) * leaves[child] / leaves[v]
                wedge[child] = (low, low + span)
                mid = low + span / 2
                x, y = pos[v]
                pos[child] = (x + length[child] * math.cos(mid), y + length[child] * math.sin(mid))
                low += span
        return pos

    def plot(self, path=None):
        """Draws the tree with matplotlib and returns the figure; saves a PNG when `path` is given.

        Points are filled circles, Steiner vertices small grey squares; trees of at most
        PLOT_LABEL_LIMIT points get their labels drawn.
        """
        require("matplotlib", "for Tree.plot")
        if path is None:
            import matplotlib.pyplot as plt

            fig = plt.figure(figsize=(7, 7))
        else:
            # A bare Figure renders through Agg and leaves pyplot's global state alone.
            from matplotlib.figure import Figure

            fig = Figure(figsize=(7, 7))
        ax = fig.add_subplot()
        pos = self.layout()
        for (u, v) in self.edges:
            ax.plot([pos[u][0], pos[v][0]], [pos[u][1], pos[v][1]], color="0.6", lw=1, zorder=1)
        px = [pos[p] for p in range(self.n_points)]
        ax.scatter([x for x, _ in px], [y for _, y in px], s=30, color="tab:blue", zorder=3,
                   label="points")
        if self.steiner:
            sx = [pos[s] for s in self.steiner]
            ax.scatter([x for x, _ in sx], [y for _, y in sx], s=10, marker="s", color="0.35",
                       zorder=2, label="Steiner vertices")
        if self.n_points <= PLOT_LABEL_LIMIT:
            for p, (x, y) in enumerate(px):
                ax.annotate(str(self.labels[p]), (x, y), xytext=(3, 3),
                            textcoords="offset points", fontsize=8)
        ax.set_aspect("equal")
        ax.set_axis_off()
        ax.legend(loc="lower right", fontsize=8, frameon=False)
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, format="png", dpi=100)
        return fig
