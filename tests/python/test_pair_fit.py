"""kelvaran._core's fit on given point pairs, its pair sampler and the distances of the pairs."""

import numpy as np
import pytest
from scipy.optimize import nnls
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path
from scipy.spatial.distance import pdist, squareform

import __kelvaran_embedding as ke
from kelvaran import _core, _sampled
from kelvaran_helpers import pair_weights, path_matrix, random_tree_metric


def treerep_tree(metric, n):
    tree = ke.treerep(metric, n, tol=1e-6 * metric.max())
    edges = np.array(list(tree.keys()), dtype=np.int64)
    lengths = np.array(list(tree.values()))
    return edges, lengths


def condensed_index(i, j, n):
    a, b = np.minimum(i, j), np.maximum(i, j)
    return a * n + b - (a + 1) * (a + 2) // 2


TIGHT = dict(max_passes=100_000, tolerance=1e-14)


@pytest.mark.parametrize("criterion", ["ols", "relative"])
@pytest.mark.parametrize("seed", range(3))
def test_all_pairs_as_a_pair_set_reach_the_dense_fit(seed, criterion):
    rng = np.random.default_rng(seed)
    n = 25
    metric = pdist(rng.random((n, 10)))
    edges, lengths = treerep_tree(metric, n)
    i, j = (a.astype(np.int64) for a in np.triu_indices(n, 1))
    _, _, dense = _core.fit_edge_lengths(n, edges, lengths, metric, criterion, **TIGHT)
    new, _, on_pairs = _core.fit_edge_lengths_on_pairs(
        n, edges, lengths, i, j, metric, criterion, **TIGHT
    )
    assert on_pairs == pytest.approx(dense, rel=1e-9)
    assert _core.pair_fit_objective(n, edges, new, i, j, metric, criterion) == pytest.approx(
        on_pairs, rel=1e-9
    )


@pytest.mark.parametrize("criterion", ["ols", "relative"])
@pytest.mark.parametrize("seed", range(3))
def test_a_sampled_fit_reaches_scipys_nnls_on_the_same_pairs(seed, criterion):
    rng = np.random.default_rng(10 + seed)
    n = 40
    x = rng.random((n, 5))
    metric = pdist(x)
    edges, lengths = treerep_tree(metric, n)
    i, j = _core.sample_pairs(n, edges, lengths, per_point=6, seed=seed)
    assert len(i) < n * (n - 1) // 2
    d = _core.sampled_point_distances(x, i, j)
    new, _, obj = _core.fit_edge_lengths_on_pairs(n, edges, lengths, i, j, d, criterion, **TIGHT)
    a = path_matrix(n, edges)[condensed_index(i, j, n)]
    w = pair_weights(d, criterion)
    _, residual = nnls(a * np.sqrt(w)[:, None], d * np.sqrt(w), maxiter=100 * a.shape[1])
    best = residual**2
    assert (new >= 0).all()
    assert obj == pytest.approx(float(np.sum(w * (a @ new - d) ** 2)), rel=1e-9)
    assert abs(obj - best) <= 1e-6 * best


@pytest.mark.parametrize("criterion", ["ols", "relative"])
def test_exact_tree_metrics_stay_exact_after_a_sampled_fit(criterion):
    n = 300
    metric = random_tree_metric(n, 5)
    edges, lengths = treerep_tree(metric, n)
    assert _core.tree_distortion(n, edges, lengths, metric)[0] < 1e-9
    i, j = _core.sample_pairs(n, edges, lengths, per_point=8, seed=1)
    d = _core.sampled_array_distances(metric, n, i, j)
    new, passes, obj = _core.fit_edge_lengths_on_pairs(n, edges, lengths, i, j, d, criterion)
    assert obj <= 1e-20 * float(np.sum(d**2))
    assert passes <= 3
    assert _core.tree_distortion(n, edges, new, metric)[0] < 1e-9


def test_the_sample_and_the_fit_do_not_depend_on_threads():
    rng = np.random.default_rng(3)
    n = 2000  # enough pairs for several threads
    x = rng.random((n, 10))
    metric = pdist(x)
    edges, lengths = treerep_tree(metric, n)
    one = _core.sample_pairs(n, edges, lengths, seed=4, n_threads=1)
    four = _core.sample_pairs(n, edges, lengths, seed=4, n_threads=4)
    assert all(np.array_equal(a, b) for a, b in zip(one, four))
    i, j = one
    d = _core.sampled_point_distances(x, i, j, n_threads=4)
    assert np.array_equal(d, _core.sampled_point_distances(x, i, j, n_threads=1))
    for criterion in ("ols", "relative"):
        fits = [
            _core.fit_edge_lengths_on_pairs(
                n, edges, lengths, i, j, d, criterion, max_passes=60, n_threads=t
            )
            for t in (1, 3)
        ]
        # int64 ids (converted from the sampler's int32) fit the same
        wide = _core.fit_edge_lengths_on_pairs(
            n, edges, lengths, i.astype(np.int64), j.astype(np.int64), d, criterion, max_passes=60
        )
        assert np.array_equal(fits[0][0], fits[1][0]) and np.array_equal(fits[0][0], wide[0])
        assert fits[0][1:] == fits[1][1:] == wide[1:]


def test_array_and_coordinate_distances_agree():
    rng = np.random.default_rng(6)
    x = rng.random((50, 3))
    condensed = pdist(x)
    i, j = (rng.integers(0, 50, 400) for _ in range(2))
    keep = i != j
    i, j = i[keep], j[keep]
    expected = squareform(condensed)[i, j]
    assert np.array_equal(_core.sampled_array_distances(condensed, 50, i, j, n_threads=3), expected)
    assert np.array_equal(_core.sampled_array_distances(squareform(condensed), 50, i, j), expected)
    np.testing.assert_allclose(
        _core.sampled_point_distances(x, i, j, "euclidean", 2), expected, rtol=1e-12
    )
    np.testing.assert_allclose(
        _core.sampled_point_distances(x, i, j, "manhattan"),
        np.abs(x[i] - x[j]).sum(axis=1),
        rtol=1e-12,
    )


@pytest.mark.parametrize("threads", [1, 4])
def test_graph_distances_are_hop_counts(threads):
    rng = np.random.default_rng(8)
    n = 400
    u, v = rng.integers(0, 380, 700), rng.integers(0, 380, 700)  # 380..399 isolated
    keep = u != v
    adj = csr_matrix((np.ones(keep.sum()), (u[keep], v[keep])), shape=(n, n))
    adj = ((adj + adj.T) > 0).astype(float).tocsr()
    offsets = adj.indptr.astype(np.int64)
    targets = adj.indices.astype(np.int32)
    i, j = rng.integers(0, n, 3000), rng.integers(0, n, 3000)
    keep = i != j
    i, j = i[keep], j[keep]
    hops = shortest_path(adj, unweighted=True, directed=False)[i, j]
    assert np.isinf(hops).any()
    got = _core.sampled_graph_distances(offsets, targets, i, j, n_threads=threads)
    assert np.array_equal(got, hops)


def small_tree():
    rng = np.random.default_rng(0)
    metric = pdist(rng.random((6, 2)))
    edges, lengths = treerep_tree(metric, 6)
    return edges, lengths


@pytest.mark.parametrize(
    "i, j, d, text",
    [
        ([], [], [], "no pairs to fit"),
        ([0, -1], [1, 2], [1.0, 1.0], "pair 1: point -1 is out of range for 6 points"),
        ([0, 6], [1, 2], [1.0, 1.0], "pair 1: point 6 is out of range for 6 points"),
        ([0, 3], [1, 3], [1.0, 1.0], "pair 1 joins point 3 to itself"),
        ([0, 2], [1, 3], [1.0, np.nan], "distance of pair 1 is NaN"),
        ([0, 2], [1, 3], [1.0, np.inf], "distance of pair 1 is infinite"),
        ([0, 2], [1, 3], [1.0, -2.0], "distance of pair 1 is negative"),
        ([0, 2], [1], [1.0, 1.0], "i and j must be 1-D arrays of the same length"),
        ([0, 2], [1, 3], [1.0], "d must be a 1-D array with one distance per pair"),
    ],
)
@pytest.mark.parametrize("ids", [np.int32, np.int64])
def test_the_pair_fit_refuses_bad_pairs(i, j, d, text, ids):
    edges, lengths = small_tree()
    before = lengths.copy()
    for call in (_core.fit_edge_lengths_on_pairs, _core.pair_fit_objective):
        with pytest.raises(ValueError, match="^" + text.replace("(", r"\(")):
            call(
                6,
                edges,
                lengths,
                np.array(i, dtype=ids),
                np.array(j, dtype=ids),
                np.array(d, dtype=float),
            )
    assert np.array_equal(lengths, before)


def test_sampler_and_distances_refuse_bad_arguments():
    edges, lengths = small_tree()
    for kwargs, text in [
        (dict(per_point=0), "pairs per point must be at least 1"),
        (dict(near=-2), "near partners must be >= 0, or -1"),
        (dict(landmarks=-1), "landmarks must be >= 0"),
        (dict(n_threads=0), "n_threads must be at least 1"),
    ]:
        with pytest.raises(ValueError, match=text):
            _core.sample_pairs(6, edges, lengths, **kwargs)
    x = np.random.default_rng(1).random((6, 2))
    with pytest.raises(ValueError, match="pair 0: point 9 is out of range for 6 points"):
        _core.sampled_point_distances(x, np.array([9]), np.array([1]))
    with pytest.raises(ValueError, match="pair 0 joins point 2 to itself"):
        _core.sampled_array_distances(pdist(x), 6, np.array([2]), np.array([2]))
    with pytest.raises(ValueError, match="values must be condensed distances"):
        _core.sampled_array_distances(pdist(x)[:-1], 6, np.array([0]), np.array([1]))
    with pytest.raises(ValueError, match="out of range"):
        _core.sampled_graph_distances(
            np.array([0, 1, 2]), np.array([1, 0], dtype=np.int32), np.array([0]), np.array([5])
        )


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
def test_held_out_pairs_are_dropped_whichever_way_they_are_chunked(monkeypatch, chunk):
    rng = np.random.default_rng(4)
    n = 50
    i = rng.integers(0, n, 400)
    j = (i + rng.integers(1, n, 400)) % n
    keys = _sampled.pair_keys(n, i, j)
    held = np.unique(rng.choice(keys, 60))
    expected = ~np.isin(keys, held)
    monkeypatch.setattr(_sampled, "_CHUNK", chunk)
    ki, kj = _sampled._without(n, i.copy(), j.copy(), held)
    np.testing.assert_array_equal(ki, i[expected])
    np.testing.assert_array_equal(kj, j[expected])
    # nothing left: the pairs stay as they were
    every = np.unique(keys)
    ai, aj = _sampled._without(n, i.copy(), j.copy(), every)
    np.testing.assert_array_equal(ai, i)
    np.testing.assert_array_equal(aj, j)
