import subprocess
import sys

import pytest

import __kelvaran_embedding as ke


def graph_from_edges(edges, n=None):
    """A module Graph with the given edges; with n, vertices 0..n-1 exist even when isolated."""
    g = ke.Graph()
    for u, v in edges:
        g.add_edge(u, v)
    if n is not None:
        for v in range(n):
            # an isolated vertex appears when its only edge is cut again
            if v not in g.adj_list():
                g.add_edge(v, n + 1000)
                g.remove_edge(v, n + 1000)
                g.remove_vertex(n + 1000)
    return g


def run_fresh(code):
    """Runs `code` in a new interpreter and returns what it printed."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def path4():
    return graph_from_edges([(0, 1), (1, 2), (2, 3)])


def random_tree_metric(n, rng, leaves_only=False):
    """Condensed distances of a random weighted tree (edge lengths in [1, 2]).

    Returns (metric, N): the points are all n vertices, or only the leaves.
    """
    import numpy as np
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import shortest_path
    from scipy.spatial.distance import squareform

    parents = np.array([rng.integers(0, v) for v in range(1, n)])
    lengths = rng.uniform(1.0, 2.0, n - 1)
    tree = coo_matrix((lengths, (np.arange(1, n), parents)), shape=(n, n))
    dist = shortest_path(tree, directed=False)
    if leaves_only:
        degree = np.bincount(np.concatenate([np.arange(1, n), parents]), minlength=n)
        keep = np.flatnonzero(degree == 1)
        dist = dist[np.ix_(keep, keep)]
    return squareform(dist, checks=False), dist.shape[0]


def tree_point_distances(edges, n, sources=None):
    """Path lengths between the points 0..n-1 of a tree given as {(u, v): length}.

    With `sources`, only the rows of those points.
    """
    import numpy as np
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import shortest_path

    ids = sorted({v for e in edges for v in e} | set(range(n)))
    index = {v: k for k, v in enumerate(ids)}
    rows = [index[u] for u, _ in edges]
    cols = [index[v] for _, v in edges]
    adj = coo_matrix((list(edges.values()), (rows, cols)), shape=(len(ids), len(ids)))
    points = [index[p] for p in range(n)]
    rows = points if sources is None else [index[int(p)] for p in sources]
    return shortest_path(adj, directed=False, indices=rows)[:, points]


def assert_is_tree(edges, n):
    """Keys u < v < 2n; connected with one edge fewer than its vertices; every point present."""
    import numpy as np

    vertices = {v for e in edges for v in e}
    assert all(u < v < 2 * n for u, v in edges)
    assert set(range(n)) <= vertices
    assert len(edges) == len(vertices) - 1
    assert np.isfinite(tree_point_distances(edges, n)).all()
