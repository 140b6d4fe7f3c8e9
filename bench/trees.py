"""Path lengths in the trees the benchmarked tools return, for measuring distortion.

Every tool's output becomes edge arrays (u, v, length) over vertex ids where 0..N-1 are the
input points. Path lengths come from weighted depths and lowest common ancestors, not from
a shortest-path search, because neighbour joining may give edges negative lengths.
"""

import re

import numpy as np

from common import condensed_offset


class Tree:
    def __init__(self, u, v, length, n_points):
        u = np.asarray(u, dtype=np.int64)
        v = np.asarray(v, dtype=np.int64)
        length = np.asarray(length, dtype=np.float64)
        n = int(max(u.max(), v.max())) + 1
        self.n_points = n_points
        adjacency = [[] for _ in range(n)]
        for a, b, w in zip(u.tolist(), v.tolist(), length.tolist()):
            adjacency[a].append((b, w))
            adjacency[b].append((a, w))
        parent = np.full(n, -1, dtype=np.int64)
        level = np.zeros(n, dtype=np.int64)
        depth = np.zeros(n)
        seen = np.zeros(n, dtype=bool)
        seen[0] = True
        stack = [0]
        while stack:
            a = stack.pop()
            for b, w in adjacency[a]:
                if not seen[b]:
                    seen[b] = True
                    parent[b] = a
                    level[b] = level[a] + 1
                    depth[b] = depth[a] + w
                    stack.append(b)
        if not seen[:n_points].all():
            raise ValueError("the tree does not connect all points")
        self.level = level
        self.depth = depth
        up = np.where(parent < 0, np.arange(n), parent)
        self.up = [up]
        for _ in range(int(level.max()).bit_length()):
            self.up.append(self.up[-1][self.up[-1]])

    def lca(self, a, b):
        a = a.copy()
        b = b.copy()
        swap = self.level[a] < self.level[b]
        a[swap], b[swap] = b[swap], a[swap]
        gap = self.level[a] - self.level[b]
        for k, up in enumerate(self.up):
            move = (gap >> k) & 1 == 1
            a[move] = up[a[move]]
        for up in reversed(self.up):
            differ = up[a] != up[b]
            a[differ] = up[a[differ]]
            b[differ] = up[b[differ]]
        return np.where(a == b, a, self.up[0][a])

    def path_lengths(self, a, b):
        return self.depth[a] + self.depth[b] - 2 * self.depth[self.lca(a, b)]


def pairs_of(n, sample, rng):
    """All pairs i < j when there are at most `sample` of them, else `sample` random ones.

    Returns (i, j, positions in the condensed array, whether the pairs were sampled).
    """
    total = n * (n - 1) // 2
    if total <= sample:
        i, j = np.triu_indices(n, 1)
        return i, j, np.arange(total), False
    k = np.sort(rng.choice(total, size=sample, replace=False))
    # Row i starts at offset(i); find each k's row by a binary search over the offsets.
    starts = condensed_offset(np.arange(n, dtype=np.int64), n)
    i = np.searchsorted(starts, k, side="right") - 1
    j = k - starts[i] + i + 1
    return i, j, k, True


def mean_relative_distortion(tree, metric, n, sample=200_000, seed=0):
    """Mean of |d_T - d| / d over pairs with d > 0 (sampled for large n), the pair count
    and whether the pairs were a sample."""
    i, j, k, sampled = pairs_of(n, sample, np.random.default_rng(seed))
    d = metric[k]
    keep = d > 0
    i, j, d = i[keep], j[keep], d[keep]
    total = 0.0
    for lo in range(0, len(d), 1_000_000):
        part = slice(lo, lo + 1_000_000)
        total += float(np.sum(np.abs(tree.path_lengths(i[part], j[part]) - d[part]) / d[part]))
    return total / len(d), len(d), sampled


def from_edge_dict(edges, n_points):
    keys = np.array(list(edges.keys()), dtype=np.int64).reshape(-1, 2)
    return Tree(keys[:, 0], keys[:, 1], np.fromiter(edges.values(), float, len(edges)), n_points)


def from_linkage(z, n_points):
    """Average linkage's dendrogram: a merge at height h puts its node h/2 above the leaves."""
    height = np.zeros(2 * n_points - 1)
    height[n_points:] = z[:, 2] / 2
    node = np.arange(n_points, 2 * n_points - 1)
    left = z[:, 0].astype(np.int64)
    right = z[:, 1].astype(np.int64)
    u = np.concatenate([node, node])
    v = np.concatenate([left, right])
    return Tree(u, v, height[u] - height[v], n_points)


_TOKEN = re.compile(r"\s*([(),;:]|'[^']*'|[^\s(),;:]+)")


def from_newick(text, label_to_point, n_points):
    """Parses a Newick tree whose leaves carry the names that label_to_point maps to points."""
    u, v, length = [], [], []
    edge_of = {}  # node -> index of the edge to its parent
    stack = []  # internal nodes still open
    last = None  # the node a following ":length" (or support label) belongs to
    expect_length = False
    next_id = n_points
    for tok in _TOKEN.findall(text):
        if tok == "(":
            node = next_id
            next_id += 1
            if stack:
                edge_of[node] = len(u)
                u.append(stack[-1])
                v.append(node)
                length.append(0.0)
            stack.append(node)
            last = None
        elif tok == ",":
            last = None
        elif tok == ")":
            last = stack.pop()
        elif tok == ":":
            expect_length = True
        elif tok == ";":
            break
        elif expect_length:
            if last in edge_of:
                length[edge_of[last]] = float(tok)
            expect_length = False
        elif last is None:
            point = label_to_point[tok.strip("'")]
            edge_of[point] = len(u)
            u.append(stack[-1])
            v.append(point)
            length.append(0.0)
            last = point
    return Tree(u, v, length, n_points)
