"""Shared helpers of the benchmark scripts: inputs, timing and peak memory."""

import resource
import sys
import time
from pathlib import Path

import numpy as np

# The tests' oracles, so that benchmarks and tests measure the same inputs the same way.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from kelvaran_helpers import (
    condensed_offset,
    dense_nnls_objective,
    objective,
    random_tree_metric,
)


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
