"""graph_metric against scipy's unweighted shortest paths on random sparse graphs.

Usage: python bench/graph_metric.py [n ...]   (default 1000 2000 4000 8000)
"""

import sys

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import shortest_path

import __kelvaran_embedding as ke
from common import best_time, random_sparse_graph_edges


def measure(n, rng):
    """(edge count, graph_metric seconds, scipy seconds) on one random sparse graph."""
    edges = random_sparse_graph_edges(n, mean_degree=4, rng=rng)
    graph = ke.Graph()
    for u, v in edges:
        graph.add_edge(u, v)
    u, v = np.array(edges).T
    adjacency = coo_matrix((np.ones(len(edges)), (u, v)), shape=(n, n)).tocsr()
    repeat = 3 if n <= 4000 else 1
    ours, metric = best_time(lambda: ke.graph_metric(graph), repeat)
    theirs, dense = best_time(
        lambda: shortest_path(adjacency, unweighted=True, directed=False), repeat
    )
    assert metric[n - 2] == dense[0, n - 1]
    return len(edges), ours, theirs


def main(sizes):
    rng = np.random.default_rng(1)
    print(f"{'n':>6} {'edges':>7} {'graph_metric s':>15} {'scipy s':>9} {'scipy / ours':>13}")
    for n in sizes:
        m, ours, theirs = measure(n, rng)
        print(f"{n:>6} {m:>7} {ours:>15.3f} {theirs:>9.3f} {theirs / ours:>13.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 2000, 4000, 8000])
