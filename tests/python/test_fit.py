"""kelvaran._core.fit_edge_lengths against scipy's dense NNLS on the explicit pair x edge matrix."""

import numpy as np
import pytest
from scipy.spatial.distance import pdist

import __kelvaran_embedding as ke
from kelvaran import _core
from kelvaran_helpers import dense_nnls_objective, objective, path_matrix


def random_tree(n, vertices, rng):
    """Edges (E, 2) and lengths of a random tree on `vertices` vertices, points 0..n-1.

    Vertices join in random order, so points may be leaves or internal and Steiner vertices
    (ids >= n) may be leaves or have degree 2; about one length in ten is zero.
    """
    order = rng.permutation(vertices)
    edges = np.array(
        [(order[rng.integers(k)], order[k]) for k in range(1, vertices)], dtype=np.int64
    )
    lengths = rng.uniform(1.0, 2.0, vertices - 1)
    lengths[rng.random(vertices - 1) < 0.1] = 0.0
    return edges, lengths


def euclidean(n, rng, dim=3):
    return pdist(rng.random((n, dim)))


CASES = [
    (n, v, seed)
    for seed, (n, v) in enumerate([(5, 5), (6, 9), (8, 12), (12, 20), (15, 15), (20, 36), (25, 40)])
]


@pytest.mark.parametrize("criterion", ["ols", "relative"])
@pytest.mark.parametrize("n, vertices, seed", CASES)
def test_random_trees_reach_the_dense_nnls_objective(n, vertices, seed, criterion):
    rng = np.random.default_rng(seed)
    edges, lengths = random_tree(n, vertices, rng)
    metric = euclidean(n, rng) * 4
    new, passes, obj = _core.fit_edge_lengths(
        n, edges, lengths, metric, criterion, max_passes=100_000, tolerance=1e-14
    )
    best = dense_nnls_objective(n, edges, metric, criterion)
    assert (new >= 0).all()
    assert obj == pytest.approx(objective(n, edges, new, metric, criterion), rel=1e-9)
    assert abs(obj - best) <= 1e-6 * best
    assert passes >= 1


@pytest.mark.parametrize("criterion", ["ols", "relative"])
@pytest.mark.parametrize("seed", range(4))
def test_treerep_trees_reach_the_dense_nnls_objective(seed, criterion):
    """The trees the project builds: binary, points at the leaves, some zero lengths."""
    rng = np.random.default_rng(100 + seed)
    n = 30
    metric = pdist(rng.random((n, 10)))
    tree = ke.treerep(metric, n, tol=1e-6 * metric.max())
    edges = np.array(list(tree.keys()), dtype=np.int64)
    lengths = np.array(list(tree.values()))
    new, _, obj = _core.fit_edge_lengths(
        n, edges, lengths, metric, criterion, max_passes=100_000, tolerance=1e-14, n_threads=3
    )
    best = dense_nnls_objective(n, edges, metric, criterion)
    assert abs(obj - best) <= 1e-6 * best
    assert obj < objective(n, edges, lengths, metric, criterion)


@pytest.mark.parametrize("criterion", ["ols", "relative"])
@pytest.mark.parametrize("seed", range(5))
def test_tree_metrics_stay_exact(seed, criterion):
    rng = np.random.default_rng(200 + seed)
    n, vertices = 15, 30
    edges, lengths = random_tree(n, vertices, rng)
    metric = path_matrix(n, edges) @ lengths
    new, passes, obj = _core.fit_edge_lengths(n, edges, lengths, metric, criterion)
    fitted = path_matrix(n, edges) @ new
    np.testing.assert_allclose(fitted, metric, rtol=1e-9, atol=1e-12)
    assert obj <= 1e-20
    assert passes <= 3


def test_ols_uses_two_passes_and_threads_do_not_change_the_result():
    rng = np.random.default_rng(7)
    edges, lengths = random_tree(40, 70, rng)
    metric = euclidean(40, rng)
    one = _core.fit_edge_lengths(40, edges, lengths, metric, "ols")
    assert one[1] == 2
    for criterion in ("ols", "relative"):
        a = _core.fit_edge_lengths(40, edges, lengths, metric, criterion, max_passes=30)
        b = _core.fit_edge_lengths(
            40, edges, lengths, metric, criterion, max_passes=30, n_threads=4
        )
        np.testing.assert_array_equal(a[0], b[0])
        assert a[1:] == b[1:]
        assert a[1] <= 30


def _good():
    rng = np.random.default_rng(3)
    edges, lengths = random_tree(6, 9, rng)
    return edges, lengths, euclidean(6, rng)


def _with(value, at=0):
    _, _, metric = _good()
    metric = metric.copy()
    metric[at] = value
    return metric


BAD = {
    "nan": (lambda e, w, m: (6, e, w, _with(np.nan)), "NaN"),
    "nan_last": (lambda e, w, m: (6, e, w, _with(np.nan, -1)), "NaN"),
    "inf": (lambda e, w, m: (6, e, w, _with(np.inf)), "infinite"),
    "minus_inf": (lambda e, w, m: (6, e, w, _with(-np.inf)), "negative"),
    "negative": (lambda e, w, m: (6, e, w, _with(-1e-300, 5)), "negative"),
    "too_short": (lambda e, w, m: (6, e, w, m[:-1]), "need 15"),
    "too_long": (lambda e, w, m: (6, e, w, np.append(m, 1.0)), "need 15"),
    "wrong_n": (lambda e, w, m: (5, e, w, m), "not a tree|need 10"),
    "square": (lambda e, w, m: (6, e, w, np.zeros((6, 6))), "one-dimensional"),
    "float32": (lambda e, w, m: (6, e, w, m.astype(np.float32)), "float64"),
    "strided": (lambda e, w, m: (6, e, w, np.repeat(m, 2)[::2]), "C-contiguous"),
    "lengths_short": (lambda e, w, m: (6, e, w[:-1], m), "one value per edge"),
    "nan_length": (
        lambda e, w, m: (6, e, np.where(np.arange(len(w)) == 1, np.nan, w), m),
        "not finite",
    ),
    "cycle": (
        lambda e, w, m: (6, np.vstack([e[:-1], e[:1][:, ::-1]]), w, m),
        "twice|not a tree|component",
    ),
    "edges_shape": (lambda e, w, m: (6, e.ravel(), w, m), r"\(E, 2\)"),
}


@pytest.mark.parametrize("name", sorted(BAD))
def test_refusals_leave_inputs_unchanged(name):
    edges, lengths, metric = _good()
    make, message = BAD[name]
    args = make(edges, lengths, metric)
    copies = [np.array(a, copy=True) if isinstance(a, np.ndarray) else a for a in args]
    with pytest.raises(ValueError, match=message):
        _core.fit_edge_lengths(*args)
    for a, c in zip(args, copies):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"criterion": "l1"}, "criterion"),
        ({"max_passes": 0}, "max_passes"),
        ({"n_threads": 0}, "n_threads"),
    ],
)
def test_refused_options(kwargs, message):
    edges, lengths, metric = _good()
    with pytest.raises(ValueError, match=message):
        _core.fit_edge_lengths(6, edges, lengths, metric, **kwargs)


def test_successful_fit_leaves_inputs_unchanged():
    edges, lengths, metric = _good()
    copies = edges.copy(), lengths.copy(), metric.copy()
    new, _, _ = _core.fit_edge_lengths(6, edges, lengths, metric, "relative")
    for a, c in zip((edges, lengths, metric), copies):
        np.testing.assert_array_equal(a, c)
    assert new is not lengths
