"""The tests' oracles and inputs: random tree metrics, tree path lengths, dense least squares,
and small graphs and labels; imported by name, and by the benchmarks for the same oracles."""

import math
import subprocess
import sys

import networkx as nx
import numpy as np
import pytest
from scipy.optimize import nnls
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import shortest_path
from scipy.spatial.distance import pdist

import __kelvaran_embedding as ke


#: The first lines of a child interpreter that a test signals: Python's own SIGINT handler and
#: the default SIGTERM and SIGHUP, whatever the parent's dispositions (a background job starts
#: with SIGINT ignored, nohup with SIGHUP), so that the signals reach the code under test.
DEFAULT_SIGNALS = """import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
"""


def interrupt_child(setup, call, after, report=""):
    """Runs `setup`, then prints "ready" and runs the statement `call` in a new interpreter with
    DEFAULT_SIGNALS, sends it SIGINT `after` seconds past "ready", and returns the line it
    printed next ("finished", or "interrupted" followed by the value of `report`) and the
    seconds that line took to come."""
    import textwrap

    report = f", {report}" if report else ""
    script = (
        DEFAULT_SIGNALS
        + textwrap.dedent(setup)
        + textwrap.dedent(f"""
            print("ready", flush=True)
            try:
                {call}
                print("finished", flush=True)
            except KeyboardInterrupt:
                print("interrupted"{report}, flush=True)
            """)
    )
    import signal
    import time

    with subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True
    ) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(after)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            line = child.stdout.readline().strip()
            waited = time.monotonic() - sent
            child.wait(timeout=60)
        finally:
            child.kill()
    return line, waited


def run_cli(argv, capsys):
    """Runs the command line in-process: its exit status, stdout and stderr."""
    from kelvaran.cli import main

    status = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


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


# Random tree metrics and tree path lengths: the oracles of exact recovery.


def random_tree(n, rng):
    """Parent array of a random recursive tree over shuffled ids (root's parent -1)."""
    order = rng.permutation(n)
    parent = np.full(n, -1, dtype=np.int64)
    attach = (rng.random(n - 1) * np.arange(1, n)).astype(np.int64)
    parent[order[1:]] = order[attach]
    return parent


def condensed_offset(i, n):
    """Where row i (its entries j > i) starts in a condensed array of n points."""
    return i * n - i * (i + 1) // 2


def random_tree_metric(n, seed, *, hidden=0, leaves_only=False, scale=1.0):
    """Condensed path lengths of a random tree on n + hidden vertices, edge lengths drawn from
    [1, 2] times `scale`: between vertices 0..n-1 (leaves or not, ids shuffled, so the others
    are hidden branch vertices), or with `leaves_only` between all its leaves, ascending.
    `seed` is an int or a numpy Generator.

    Moving from a vertex to its child c changes the distance row by +w(c) everywhere except
    on c's subtree, where it changes by -w(c); in preorder the subtree is one contiguous
    slice, so each row costs one vectorised pass and no n x n matrix is ever held.
    """
    rng = np.random.default_rng(seed)
    size = n + hidden
    parent = random_tree(size, rng)
    weight = rng.uniform(1.0, 2.0, size) * scale
    children = [[] for _ in range(size)]
    root = -1
    for v, p in enumerate(parent.tolist()):
        if p < 0:
            root = v
        else:
            children[p].append(v)
    if leaves_only:
        degree = np.array([len(c) for c in children]) + (parent >= 0)
        points = np.flatnonzero(degree == 1)
    else:
        points = np.arange(n)
    preorder = []
    stack = [root]
    while stack:
        v = stack.pop()
        preorder.append(v)
        stack.extend(reversed(children[v]))
    preorder = np.array(preorder, dtype=np.int64)
    position = np.empty(size, dtype=np.int64)
    position[preorder] = np.arange(size)
    subtree = np.ones(size, dtype=np.int64)
    for v in preorder[::-1].tolist():
        if parent[v] >= 0:
            subtree[parent[v]] += subtree[v]

    count = len(points)
    rank = np.full(size, -1, dtype=np.int64)
    rank[points] = np.arange(count)
    metric = np.empty(count * (count - 1) // 2)
    depth = np.zeros(size)
    for v in preorder[1:].tolist():
        depth[v] = depth[parent[v]] + weight[v]
    rows = {root: depth[preorder]}
    stack = [root]
    while stack:
        v = stack.pop()
        row = rows.pop(v)
        k = rank[v]
        if 0 <= k < count - 1:
            start = condensed_offset(k, count)
            metric[start : start + count - 1 - k] = row[position[points[k + 1 :]]]
        for c in children[v]:
            child_row = row + weight[c]
            child_row[position[c] : position[c] + subtree[c]] -= 2 * weight[c]
            rows[c] = child_row
            stack.append(c)
    return metric


def point_count(condensed):
    """N of a condensed array of N*(N-1)/2 distances."""
    return (1 + math.isqrt(1 + 8 * len(condensed))) // 2


def tree_path_lengths(edges, n, sources=None):
    """Path lengths between the points 0..n-1 of a tree given as {(u, v): length}, an n x n
    matrix; with `sources`, only the rows of those points."""
    ids = sorted({v for e in edges for v in e} | set(range(n)))
    index = {v: k for k, v in enumerate(ids)}
    rows = [index[u] for u, _ in edges]
    cols = [index[v] for _, v in edges]
    # scipy's graph routines take stored zeros of a sparse matrix as zero-length edges.
    adj = coo_matrix((list(edges.values()), (rows, cols)), shape=(len(ids), len(ids)))
    points = [index[p] for p in range(n)]
    rows = points if sources is None else [index[int(p)] for p in sources]
    return shortest_path(adj, directed=False, indices=rows)[:, points]


def assert_is_tree(edges, n):
    """Keys u < v < 2n; connected with one edge fewer than its vertices; every point present."""
    vertices = {v for e in edges for v in e}
    assert all(u < v < 2 * n for u, v in edges)
    assert set(range(n)) <= vertices
    assert len(edges) == len(vertices) - 1
    assert np.isfinite(tree_path_lengths(edges, n)).all()


def noisy_metric(n, seed):
    """Euclidean distances between random points in the plane: far from a tree metric."""
    return pdist(np.random.default_rng(seed).random((n, 2)))


#: Labels that Newick must quote, and one it must not.
LABELS = [
    "plain",
    "two words",
    "under_score",
    "it's",
    "a:b",
    "(paren)",
    "semi;colon",
    "x,y",
    "[note]",
    "",
]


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
    return (
        unnamed,
        set(by_label),
        np.array(
            [
                lengths[by_label[labels[i]]][by_label[labels[j]]]
                for i in range(n)
                for j in range(i + 1, n)
            ]
        ),
    )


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


#: The arguments under which `embed` and `embed_points` return the bare construction.
CONSTRUCTION = {"topology": "divisive", "refine": False}
# The same on the command line.
CLI_CONSTRUCTION = ["--topology", "divisive", "--refine", "none"]


def weighted_tree_metric(edges, points):
    """Condensed path lengths between `points` of the tree with edges {(u, v): length}."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    ends = np.array(list(edges), dtype=np.int64).reshape(-1, 2)
    size = int(ends.max()) + 1
    matrix = csr_matrix(
        (np.fromiter(edges.values(), float), (ends[:, 0], ends[:, 1])), shape=(size, size)
    )
    full = shortest_path(matrix, directed=False, indices=np.asarray(points))[:, points]
    return np.ascontiguousarray(full[np.triu_indices(len(points), 1)])


def noisy_binary_tree_metric(n, seed, sigma=0.1):
    """(noisy, clean): the path lengths between the n leaves of a random binary tree with edge
    lengths drawn from [1, 2], and the same with each distance times (1 + sigma * N(0, 1)),
    kept positive."""
    rng = np.random.default_rng(seed)
    active = list(range(n))
    edges = {}
    for parent in range(n, 2 * n - 1):
        a, b = (active.pop(int(rng.integers(len(active)))) for _ in range(2))
        edges[(a, parent)] = rng.uniform(1.0, 2.0)
        edges[(b, parent)] = rng.uniform(1.0, 2.0)
        active.append(parent)
    clean = weighted_tree_metric(edges, np.arange(n))
    noisy = clean * (1.0 + sigma * rng.standard_normal(clean.size))
    return np.maximum(noisy, 1e-3 * clean), clean
