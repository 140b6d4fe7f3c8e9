"""Random tree metrics and other inputs shared by the package and command-line tests."""

import networkx as nx
import numpy as np
import pytest
from scipy.optimize import nnls
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import csgraph_from_dense, shortest_path
from scipy.spatial.distance import pdist, squareform


def random_tree_metric(n, seed, scale=1.0):
    """Condensed path lengths between vertices 0..n-1 of a random tree on 2n vertices.

    Edge lengths are drawn from [1, 2] times `scale`; the first n vertices, leaves or not,
    are the points, so the metric has internal points as well as hidden branch vertices.
    """
    rng = np.random.default_rng(seed)
    size = 2 * n
    order = rng.permutation(size)
    rows, cols, lengths = [], [], []
    for k in range(1, size):
        rows.append(order[k])
        cols.append(order[rng.integers(k)])
        lengths.append(rng.uniform(1.0, 2.0) * scale)
    adj = csr_matrix((lengths, (rows, cols)), shape=(size, size))
    full = shortest_path(adj, directed=False)
    return squareform(full[:n, :n], checks=False)


def noisy_metric(n, seed):
    """Euclidean distances between random points in the plane: far from a tree metric."""
    return pdist(np.random.default_rng(seed).random((n, 2)))


def tree_path_lengths(tree):
    """Condensed point-to-point path lengths of `tree`, by scipy's shortest paths."""
    index = {v: i for i, v in enumerate(tree.vertices)}
    dense = np.full((len(index), len(index)), np.inf)
    for (u, v), w in tree.edges.items():
        dense[index[u], index[v]] = dense[index[v], index[u]] = w
    # null_value=inf keeps zero-length edges, which a sparse matrix would drop
    full = shortest_path(csgraph_from_dense(dense, null_value=np.inf), directed=False)
    n = tree.n_points
    return squareform(full[:n, :n], checks=False)


#: Labels that Newick must quote, and one it must not.
LABELS = ["plain", "two words", "under_score", "it's", "a:b", "(paren)", "semi;colon", "x,y",
          "[note]", ""]


def dendropy_path_lengths(newick, labels):
    """(unnamed node count, names, condensed path lengths between `labels`) as dendropy reads
    `newick`."""
    dendropy = pytest.importorskip("dendropy")
    parsed = dendropy.Tree.get(data=newick, schema="newick", preserve_underscores=True)
    g = nx.Graph()
    names = {}
    for node in parsed.preorder_node_iter():
        names[node] = node.taxon.label if node.taxon is not None else node.label
        if node.parent_node is not None:
            g.add_edge(node, node.parent_node, weight=node.edge.length)
    by_label = {name: node for node, name in names.items() if name is not None}
    unnamed = sum(1 for name in names.values() if name is None)
    lengths = dict(nx.all_pairs_dijkstra_path_length(g))
    n = len(labels)
    return unnamed, set(by_label), np.array(
        [lengths[by_label[labels[i]]][by_label[labels[j]]] for i in range(n) for j in range(i + 1, n)])


# Least-squares fits of a tree's edge lengths, the dense way: the oracle of the native fit.

def path_matrix(n, edges):
    """The dense 0/1 matrix of which edges lie on each pair's path, pairs in condensed order."""
    adjacency = {}
    for k, (u, v) in enumerate(edges.tolist()):
        adjacency.setdefault(u, []).append((v, k))
        adjacency.setdefault(v, []).append((u, k))
    rows = []
    for i in range(n):
        on = {i: np.zeros(len(edges), dtype=bool)}
        stack = [i]
        while stack:
            x = stack.pop()
            for y, k in adjacency.get(x, []):
                if y not in on:
                    on[y] = on[x].copy()
                    on[y][k] = True
                    stack.append(y)
        rows.extend(on[j] for j in range(i + 1, n))
    return np.array(rows, dtype=float).reshape(-1, len(edges))


def pair_weights(metric, criterion):
    if criterion == "ols" or not (metric > 0).any():
        return np.ones_like(metric)
    return 1.0 / np.maximum(metric, metric[metric > 0].min()) ** 2


def dense_nnls_objective(n, edges, metric, criterion):
    a = path_matrix(n, edges)
    root_w = np.sqrt(pair_weights(metric, criterion))
    _, residual = nnls(a * root_w[:, None], metric * root_w, maxiter=100 * a.shape[1])
    return residual**2


def objective(n, edges, lengths, metric, criterion):
    d_t = path_matrix(n, edges) @ lengths
    return float(np.sum(pair_weights(metric, criterion) * (d_t - metric) ** 2))
