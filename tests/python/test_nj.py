"""kelvaran._core.neighbour_joining against an exhaustive neighbour joining and on tree metrics."""

import threading
import time

import numpy as np
import pytest
from scipy.spatial.distance import squareform

from kelvaran import Tree, _core
from kelvaran_helpers import interrupt_child


def literal_nj(n, metric):
    """Exhaustive O(n^3) classic neighbour joining: least Q, ties to the lowest slot pair, the
    joined node in the lower slot, lengths clamped to [0, d(a, b)]; (edges, lengths)."""
    d = squareform(metric).astype(float)
    active = list(range(n))
    vertex = list(range(n))
    edges, lengths = [], []
    nxt = n
    while len(active) > 2:
        k = len(active)
        sub = d[np.ix_(active, active)]
        r = sub.sum(axis=1)
        q = (k - 2) * sub - r[:, None] - r[None, :]
        q[np.tril_indices(k)] = np.inf
        ia, ib = np.unravel_index(int(np.argmin(q)), q.shape)
        a, b = active[ia], active[ib]
        pair = max(0.0, d[a, b])
        la = min(max(0.5 * pair + (r[ia] - r[ib]) / (2 * (k - 2)), 0.0), pair)
        edges += [(vertex[a], nxt), (vertex[b], nxt)]
        lengths += [la, pair - la]
        for c in active:
            if c not in (a, b):
                d[a, c] = d[c, a] = 0.5 * (d[a, c] + d[b, c] - d[a, b])
        active.remove(b)
        vertex[a] = nxt
        nxt += 1
    x, y = active
    edges.append((min(vertex[x], vertex[y]), max(vertex[x], vertex[y])))
    lengths.append(max(0.0, d[x, y]))
    return np.array(edges, dtype=np.int64), np.array(lengths)


def splits(n, edges):
    """For each edge, the frozenset of points on the side away from point 0."""
    adjacency = {}
    for u, v in edges.tolist():
        adjacency.setdefault(u, []).append(v)
        adjacency.setdefault(v, []).append(u)
    out = set()
    for u, v in edges.tolist():
        seen, stack = {0}, [0]
        while stack:
            x = stack.pop()
            for y in adjacency[x]:
                if {x, y} != {u, v} and y not in seen:
                    seen.add(y)
                    stack.append(y)
        out.add(frozenset(p for p in range(n) if p not in seen))
    return out


def binary_tree_leaves_metric(n, rng, sigma):
    """Leaves of a random binary tree (lengths U[1, 2]), each distance times 1 + sigma N(0, 1),
    clipped positive."""
    edges, lengths, leaves = [], [], [0]
    vertices = 1
    while len(leaves) < n:
        k = int(rng.integers(len(leaves)))
        at = leaves[k]
        for child in (vertices, vertices + 1):
            edges.append((at, child))
            lengths.append(rng.uniform(1.0, 2.0))
        leaves[k] = vertices
        leaves.append(vertices + 1)
        vertices += 2
    clean = metric_between(edges, lengths, leaves)
    return np.maximum(1e-3, clean * (1 + sigma * rng.standard_normal(clean.size)))


def metric_between(edges, lengths, points):
    """Condensed path lengths between the chosen vertices of a tree over vertices 0..V-1."""
    points = list(points)
    chosen = set(points)
    others = sorted({v for e in edges for v in e} - chosen)
    rename = {v: i for i, v in enumerate(points + others)}
    pairs = np.array([sorted((rename[u], rename[v])) for u, v in edges], dtype=np.int64)
    return _core.tree_point_distances(len(points), pairs, np.asarray(lengths, float), 1)


def run(n, metric, threads=1):
    edges, lengths = _core.neighbour_joining(n, metric, threads)
    return edges, lengths


@pytest.mark.parametrize(
    "n, sigma, seed", [(6, 0.1, 1), (25, 0.2, 2), (60, 0.1, 3), (120, 0.3, 4), (200, 0.5, 5)]
)
def test_same_tree_as_exhaustive_neighbour_joining(n, sigma, seed):
    metric = binary_tree_leaves_metric(n, np.random.default_rng(seed), sigma)
    edges, lengths = run(n, metric)
    want_edges, want_lengths = literal_nj(n, metric)
    assert splits(n, edges) == splits(n, want_edges)
    np.testing.assert_allclose(
        _core.tree_point_distances(n, edges, lengths, 1),
        _core.tree_point_distances(n, want_edges, want_lengths, 1),
        rtol=1e-9,
        atol=1e-9,
    )


def unit(parent):
    return [(p, v) for v, p in enumerate(parent) if p >= 0]


def shapes():
    star = [-1] + [0] * 40
    caterpillar = [-1] + list(range(29)) + list(range(30))
    balanced = [-1] + [(v - 1) // 2 for v in range(1, 63)]
    rng = np.random.default_rng(7)
    recursive = [-1] + [int(rng.integers(v)) for v in range(1, 120)]
    return {"star": star, "caterpillar": caterpillar, "balanced": balanced, "recursive": recursive}


@pytest.mark.parametrize("every_vertex", [False, True], ids=["leaves", "every_vertex"])
@pytest.mark.parametrize("shape", sorted(shapes()))
def test_tree_metrics_with_ties_come_back_exactly(shape, every_vertex):
    parent = shapes()[shape]
    edges = unit(parent)
    inner = {p for p in parent if p >= 0}
    points = (
        range(len(parent)) if every_vertex else [v for v in range(len(parent)) if v not in inner]
    )
    metric = metric_between(edges, [1.0] * len(edges), points)
    n = len(points)
    got_edges, got_lengths = run(n, metric, 3)
    assert len(got_lengths) == 2 * n - 3
    assert (got_lengths >= 0).all()
    tree = Tree.from_arrays(got_edges, got_lengths, n)
    np.testing.assert_allclose(tree.distances(), metric, rtol=1e-9, atol=1e-9)


def test_same_tree_for_any_thread_count():
    n = 500
    metric = binary_tree_leaves_metric(n, np.random.default_rng(11), 0.1)
    one = run(n, metric, 1)
    for threads in (2, 7):
        many = run(n, metric, threads)
        np.testing.assert_array_equal(many[0], one[0])
        np.testing.assert_array_equal(many[1], one[1])


def test_output_is_what_the_fit_takes():
    n = 80
    metric = binary_tree_leaves_metric(n, np.random.default_rng(12), 0.2)
    edges, lengths = run(n, metric)
    assert edges.dtype == np.int64 and edges.shape == (2 * n - 3, 2)
    assert (edges[:, 0] < edges[:, 1]).all()
    assert [tuple(e) for e in edges.tolist()] == sorted(tuple(e) for e in edges.tolist())
    assert set(edges.ravel().tolist()) == set(range(2 * n - 2))
    fitted, _, objective = _core.fit_edge_lengths(n, edges, lengths, metric, "ols")
    start = float(np.sum((_core.tree_point_distances(n, edges, lengths, 1) - metric) ** 2))
    assert objective <= start


def test_smallest_inputs():
    edges, lengths = run(1, np.zeros(0))
    assert edges.shape == (0, 2) and lengths.shape == (0,)
    edges, lengths = run(2, np.array([2.5]))
    assert edges.tolist() == [[0, 1]] and lengths.tolist() == [2.5]


BAD = [
    (0, np.zeros(0), 1, "neighbour joining needs at least 1 point, not 0"),
    (4, np.ones(5), 1, "the metric holds 5 distances, but 4 points need 6"),
    (
        3,
        np.array([1.0, np.nan, 1.0]),
        1,
        "distances must be finite and non-negative; d(0, 2) is nan",
    ),
    (
        3,
        np.array([1.0, 1.0, -0.5]),
        2,
        "distances must be finite and non-negative; d(1, 2) is -0.5",
    ),
    (
        3,
        np.array([np.inf, 1.0, 1.0]),
        1,
        "distances must be finite and non-negative; d(0, 1) is inf",
    ),
    (3, np.ones(3), 0, "n_threads must be at least 1"),
    (
        3,
        np.ones(3, dtype=np.float32),
        1,
        "metric must be a one-dimensional C-contiguous float64 array (it is read in place)",
    ),
    (
        3,
        np.ones((3, 1)),
        1,
        "metric must be a one-dimensional C-contiguous float64 array (it is read in place)",
    ),
    (
        3,
        np.ones(6)[::2],
        1,
        "metric must be a one-dimensional C-contiguous float64 array (it is read in place)",
    ),
]


@pytest.mark.parametrize("n, metric, threads, message", BAD)
def test_refusals_name_the_fault(n, metric, threads, message):
    with pytest.raises(ValueError) as error:
        _core.neighbour_joining(n, metric, threads)
    assert str(error.value) == message


def test_refuses_beyond_memory_before_reading_or_allocating(tmp_path):
    # 200,000 points need a 298 GiB matrix and their lists more; their distances are a sparse file never read
    n = 200_000
    cells = n * (n - 1) // 2
    path = tmp_path / "sparse"
    try:
        with open(path, "wb") as f:
            f.truncate(cells * 8)
        metric = np.memmap(path, dtype=np.float64, mode="r", shape=(cells,))
    except OSError as error:
        pytest.skip(f"no sparse file of {cells * 8} bytes here: {error}")
    with pytest.raises(
        ValueError,
        match=r"^neighbour joining of 200000 points needs 29\d GiB "
        r"of working memory, more than the .* GiB available$",
    ):
        _core.neighbour_joining(n, metric)


def test_releases_the_interpreter_lock():
    n = 3000
    metric = binary_tree_leaves_metric(n, np.random.default_rng(3), 0.1)
    ticks = []
    worker = threading.Thread(target=lambda: _core.neighbour_joining(n, metric, 1))
    worker.start()
    while worker.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    worker.join()
    assert len(ticks) > 20


_LONG_INPUT = """
    import numpy as np
    from kelvaran import _core
    n = 7000
    rng = np.random.default_rng(0)
    metric = rng.uniform(1.0, 2.0, n * (n - 1) // 2)
"""


def test_ctrl_c_stops_a_long_run_promptly():
    calls = "for _ in range(20): _core.neighbour_joining(n, metric, 1)"
    line, waited = interrupt_child(_LONG_INPUT, calls, 1.0)
    assert line == "interrupted"
    assert waited < 1.5
