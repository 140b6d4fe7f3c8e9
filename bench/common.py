"""Shared helpers of the benchmark scripts: inputs, timing and peak memory."""

import resource
import subprocess
import sys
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


def peak_rss_mib_of(code):
    """Runs `code` in a fresh interpreter and returns its peak resident set in MiB."""
    wrapper = code + "\nimport resource; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
    out = subprocess.run([sys.executable, "-c", wrapper], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1]) / 1024.0


def rss_mib_now():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def floor_seconds(metric):
    """One pass over the input: what every method that reads the distances pays."""
    return best_time(lambda: float(np.sum(metric)), repeat=5)[0]
