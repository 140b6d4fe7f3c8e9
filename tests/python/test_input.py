"""What `embed` takes from other packages, weighted graphs, and the numeric guards."""

import math
import warnings

import networkx as nx
import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra
from scipy.spatial.distance import squareform

import __kelvaran_embedding as ke
import kelvaran
from kelvaran import Tree
from kelvaran._input import (
    DEFAULT_REL_TOL,
    prepare,
    resolve_tol,
    safe_scale,
    weighted_metric,
    zero_star,
)
from kelvaran_helpers import CONSTRUCTION, random_tree_metric

SQUARE = np.array([[0, 3, 4], [3, 0, 5], [4, 5, 0]], dtype=float)
IDS = ["x", "y", "z"]


def _skbio():
    return pytest.importorskip("skbio").DistanceMatrix(SQUARE, IDS)


def _pandas():
    return pytest.importorskip("pandas").DataFrame(SQUARE, index=IDS, columns=IDS)


def _biopython():
    tc = pytest.importorskip("Bio.Phylo.TreeConstruction")
    return tc.DistanceMatrix(IDS, [[0], [3, 0], [4, 5, 0]])


@pytest.mark.parametrize(
    "make", [_skbio, _pandas, _biopython], ids=["scikit-bio", "pandas", "biopython"]
)
def test_matrices_of_other_packages_keep_their_labels(make):
    tree = kelvaran.embed(make(), **CONSTRUCTION)
    assert tree.labels == IDS
    np.testing.assert_allclose(tree.distances(), [3, 4, 5], rtol=1e-12)


def _tree_distances(tree, labels, graph):
    expected = dict(nx.all_pairs_dijkstra_path_length(graph))
    got = squareform(tree.distances())
    return all(
        math.isclose(got[i, j], expected[a][b], rel_tol=1e-9)
        for i, a in enumerate(labels)
        for j, b in enumerate(labels)
    )


def test_networkx_weights_are_lengths():
    g = nx.Graph()
    g.add_weighted_edges_from([("a", "b", 0.5), ("b", "c", 2.0), ("b", "d", 3.25), ("a", "c", 9)])
    tree = kelvaran.embed(g, **CONSTRUCTION)
    assert _tree_distances(tree, tree.labels, g)


def test_partial_weights_warn_and_fall_back_to_hops():
    g = nx.Graph()
    g.add_edge(0, 1, weight=5.0)
    g.add_edge(1, 2)
    with pytest.warns(UserWarning, match="1 of 2 edges have no weight; ignoring all weights"):
        tree = kelvaran.embed(g, **CONSTRUCTION)
    np.testing.assert_array_equal(tree.distances(), [1, 2, 1])


@pytest.mark.parametrize(
    "rows, cols, weights, message",
    [
        ([0, 1], [1, 2], [1.0, -1.0], "edge 1-2 has weight -1.0"),
        ([0, 1], [1, 2], [1.0, math.inf], "weights must be finite"),
        ([0, 2], [1, 3], [1.0, 1.0], "disconnected: 2 components"),
    ],
    ids=["negative", "infinite", "disconnected"],
)
def test_bad_weights_are_refused(rows, cols, weights, message):
    with pytest.raises(ValueError, match=message):
        weighted_metric(4 if max(cols) == 3 else 3, rows, cols, weights)


def test_weighted_metric_keeps_the_shortest_parallel_edge_and_zero_weights():
    got = weighted_metric(3, [0, 0, 1, 1], [1, 1, 2, 1], [4.0, 2.0, 0.0, 7.0])
    assert got[0] == 2.0 and got[2] == 0.0 and got[1] == pytest.approx(2.0)


@pytest.mark.parametrize(
    "data, what",
    [
        (np.array([1 + 1j, 2, 3]), "complex numbers"),
        (np.array([True, False, True]), "booleans"),
        (np.array(["2001-01-01"] * 3, dtype="datetime64[D]"), "dates"),
        (np.zeros(3, dtype=[("a", float)]), "structured records"),
        (np.array([1.0, 2.0, 3.0], dtype=object), "Python objects"),
    ],
    ids=["complex", "bool", "datetime", "structured", "object"],
)
def test_arrays_of_the_wrong_kind_are_refused(data, what):
    with pytest.raises(ValueError, match=f"holds {what}"):
        kelvaran.embed(data)


def test_unhashable_labels_are_refused():
    with pytest.raises(ValueError, match="label 1 is \\[2\\], which is unhashable"):
        kelvaran.embed(np.ones(3), labels=["a", [2], "c"])


@pytest.mark.parametrize(
    "tol, message",
    [(0, "got 0"), (-1e-3, "got -0.001"), (math.nan, "got nan")],
    ids=["zero", "negative", "nan"],
)
def test_resolve_tol_refuses_what_merges_nothing(tol, message):
    with pytest.raises(ValueError, match=f"tol must be a finite number > 0; {message}"):
        resolve_tol(tol, prepare(np.ones(3)))


def test_default_tolerance_is_exact_on_tree_metrics_with_tiny_branches():
    # A quarter of the branches are 1e-8 of the typical length: the old 1e-6 default merged
    # them away and tol=0 leaves rounding unabsorbed.
    rng = np.random.default_rng(7)
    coarse_inexact = 0
    for _ in range(8):
        n = 60
        parents = [int(rng.integers(0, v)) for v in range(1, 2 * n)]
        lengths = rng.uniform(1, 2, 2 * n - 1)
        lengths[rng.choice(lengths.size, lengths.size // 4, replace=False)] = 1e-8
        adj = csr_matrix((lengths, (np.arange(1, 2 * n), parents)), shape=(2 * n, 2 * n))
        full = dijkstra(adj, directed=False)
        keep = rng.permutation(2 * n)[:n]
        d = squareform(full[np.ix_(keep, keep)], checks=False)
        tol = resolve_tol(None, prepare(d))
        assert tol == DEFAULT_REL_TOL * d.max()
        tree = Tree(ke.treerep(d, n, tol), n)
        np.testing.assert_allclose(tree.distances(), d, rtol=1e-7, atol=1e-12 * d.max())
        coarse = Tree(ke.treerep(d, n, 1e-6 * d.max()), n)
        coarse_inexact += np.abs(coarse.distances() - d).max() > 1e-9 * d.max()
    assert coarse_inexact > 0


def test_all_zero_distances_are_a_star_at_once():
    prepared = prepare(np.zeros(10 * 9 // 2))
    star = zero_star(prepared)
    assert star == {(0, p): 0.0 for p in range(1, 10)}
    assert zero_star(prepare(np.ones(3))) is None
    assert resolve_tol(None, prepared) > 0


@pytest.mark.parametrize("largest", [3e307, 1.7e308, 1e-300], ids=["3e307", "near-max", "tiny"])
def test_safe_scale_makes_huge_and_tiny_metrics_exact(largest):
    d = random_tree_metric(50, 3, hidden=50)
    d = d / d.max() * largest
    scaled, factor = safe_scale(d)
    assert factor != 1.0 and math.log2(factor).is_integer()
    np.testing.assert_array_equal(scaled * factor, d)
    edges = ke.treerep(scaled, 50, DEFAULT_REL_TOL * scaled.max())
    tree = Tree({e: w * factor for e, w in edges.items()}, 50)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_allclose(tree.distances(), d, rtol=1e-9)


def test_safe_scale_leaves_ordinary_metrics_alone():
    d = random_tree_metric(10, 1, hidden=10)
    scaled, factor = safe_scale(d)
    assert factor == 1.0 and scaled is d
