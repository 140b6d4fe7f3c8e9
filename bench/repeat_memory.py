"""Resident memory over repeated calls: 1,000 treerep calls on one input should leave the
process's resident set flat (a leak would grow it call by call).

Usage: python bench/repeat_memory.py [calls] [N]   (default 1000 calls on 500 points)
"""

import sys

import numpy as np
from scipy.spatial.distance import pdist

import __kelvaran_embedding as ke


def current_rss_mib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * 4096 / 2**20


def main(calls, n):
    metric = pdist(np.random.default_rng(1).random((n, 5)))
    tol = 1e-6 * float(metric.max())
    graph = ke.Graph()
    for v in range(n - 1):
        graph.add_edge(v, v + 1)
    ke.treerep(metric, n, tol)  # first call: numpy lookup, engine creation
    print(f"{'calls':>6} {'treerep RSS MiB':>16}")
    start = current_rss_mib()
    for k in range(1, calls + 1):
        ke.treerep(metric, n, tol)
        if k in (1, 10, 100) or k % (calls // 4 or 1) == 0:
            print(f"{k:>6} {current_rss_mib():>16.1f}")
    grown = current_rss_mib() - start
    for _ in range(calls // 10):
        ke.treerep_graph(graph)
        ke.graph_metric(graph)
    print(
        f"growth over {calls} treerep calls: {grown:+.1f} MiB; after {calls // 10} "
        f"treerep_graph + graph_metric calls: {current_rss_mib() - start:+.1f} MiB"
    )


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(*(args + [1000, 500][len(args) :]))
