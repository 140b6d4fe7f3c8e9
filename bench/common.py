"""Shared helpers of the benchmark scripts: inputs, timing and peak memory."""

import resource
import time

import numpy as np


def random_sparse_graph_edges(n, mean_degree, rng):
    """A connected random graph: a random spanning tree plus random extra edges."""
    order = rng.permutation(n)
    parents = [int(order[rng.integers(0, k)]) for k in range(1, n)]
    edges = {(min(int(order[k]), p), max(int(order[k]), p)) for k, p in zip(range(1, n), parents)}
    extra = int(n * (mean_degree / 2 - 1))
    while extra > 0:
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if u != v and (min(u, v), max(u, v)) not in edges:
            edges.add((min(u, v), max(u, v)))
            extra -= 1
    return sorted(edges)


def best_time(fn, repeat=3):
    """Least wall-clock seconds of `repeat` runs of fn() and the last result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def peak_rss_mib():
    """This process's peak resident set in MiB.

    VmHWM rather than getrusage's ru_maxrss: Linux carries ru_maxrss over exec, so a child
    started from a large parent would report at least the parent's size.
    """
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def floor_seconds(metric):
    """One pass over the input: what every method that reads the distances pays."""
    return best_time(lambda: float(np.sum(metric)), repeat=5)[0]


def condensed_offset(i, n):
    """Where row i (its entries j > i) starts in a condensed array of n points."""
    return i * n - i * (i + 1) // 2


def random_tree(n, rng):
    """Parent array of a random recursive tree over shuffled ids (root's parent -1)."""
    order = rng.permutation(n)
    parent = np.full(n, -1, dtype=np.int64)
    attach = (rng.random(n - 1) * np.arange(1, n)).astype(np.int64)
    parent[order[1:]] = order[attach]
    return parent


def random_tree_metric(n, rng, low=1.0, high=2.0):
    """Condensed path metric of a random tree with edge lengths in [low, high].

    Moving from a vertex to its child c changes the distance row by +w(c) everywhere
    except on c's subtree, where it changes by -w(c); in preorder the subtree is one
    contiguous slice, so each row costs one vectorised pass and rows go straight into
    the condensed array without ever holding an n x n matrix.
    """
    parent = random_tree(n, rng)
    weight = rng.uniform(low, high, n)
    children = [[] for _ in range(n)]
    root = -1
    for v, p in enumerate(parent.tolist()):
        if p < 0:
            root = v
        else:
            children[p].append(v)
    preorder = []
    stack = [root]
    while stack:
        v = stack.pop()
        preorder.append(v)
        stack.extend(reversed(children[v]))
    preorder = np.array(preorder, dtype=np.int64)
    position = np.empty(n, dtype=np.int64)
    position[preorder] = np.arange(n)
    size = np.ones(n, dtype=np.int64)
    for v in preorder[::-1].tolist():
        if parent[v] >= 0:
            size[parent[v]] += size[v]

    metric = np.empty(n * (n - 1) // 2)
    depth = np.zeros(n)
    for v in preorder[1:].tolist():
        depth[v] = depth[parent[v]] + weight[v]
    rows = {root: depth[preorder]}
    stack = [root]
    while stack:
        v = stack.pop()
        row = rows.pop(v)
        if v < n - 1:
            start = condensed_offset(v, n)
            metric[start:start + n - 1 - v] = row[position[v + 1:]]
        for c in children[v]:
            child_row = row + weight[c]
            child_row[position[c]:position[c] + size[c]] -= 2 * weight[c]
            rows[c] = child_row
            stack.append(c)
    return metric


def euclidean_metric(n, rng, dim=10):
    from scipy.spatial.distance import pdist
    return pdist(rng.random((n, dim)))


def sparse_graph_metric(n, rng, mean_degree=4):
    import __kelvaran_embedding as ke
    graph = ke.Graph()
    for u, v in random_sparse_graph_edges(n, mean_degree, rng):
        graph.add_edge(u, v)
    return ke.graph_metric(graph)


# How each kind of input is made and the tolerance treerep gets for it.
INPUTS = {
    "tree": (random_tree_metric, lambda metric: 1e-6 * float(metric.max())),
    "euclid10": (euclidean_metric, lambda metric: 1e-6 * float(metric.max())),
    "graph": (sparse_graph_metric, lambda metric: 0.1),
}


def mib(array):
    return array.nbytes / 2**20
