"""Refitting edge lengths: embed(refine=...), Tree.refit and --refine."""

import numpy as np
import pytest
from scipy.spatial.distance import pdist

import kelvaran
from kelvaran_helpers import (
    CONSTRUCTION,
    dense_nnls_objective,
    graph_from_edges,
    random_tree_metric,
)


def _ols_objective(tree, d):
    return float(((tree.distances() - d) ** 2).sum())


def test_refit_reaches_the_dense_optimum_and_leaves_the_tree_alone():
    d = pdist(np.random.default_rng(3).random((40, 4)))
    tree = kelvaran.embed(d, seed=2, **CONSTRUCTION)
    before = dict(tree.edges)
    refitted = tree.refit(d)
    assert tree.edges == before
    assert list(refitted.edges) == list(tree.edges)
    assert min(refitted.edges.values()) >= 0.0
    pairs, _ = tree.edge_arrays()
    assert _ols_objective(refitted, d) == pytest.approx(
        dense_nnls_objective(tree.n_points, pairs, d, "ols"), rel=1e-6
    )
    assert _ols_objective(refitted, d) < _ols_objective(tree, d)


def test_embed_refine_scores_refined_trials():
    d = pdist(np.random.default_rng(4).random((60, 10)))
    plain = kelvaran.embed(d, seed=5, trials=3, **CONSTRUCTION)
    refined = kelvaran.embed(d, seed=5, trials=3, refine=True, topology="divisive")
    assert refined.score < plain.score
    assert refined.score == pytest.approx(refined.distortion(d).average, rel=1e-12)
    again = kelvaran.embed(d, seed=5, trials=3, refine="ols", n_jobs=3, topology="divisive")
    assert again.edges == refined.edges


def test_exact_tree_metrics_stay_exact():
    metric = random_tree_metric(200, np.random.default_rng(6))
    for criterion in ("ols", "relative"):
        tree = kelvaran.embed(metric, seed=1, refine=criterion, topology="divisive")
        assert tree.distortion(metric).maximum < 1e-9


def test_graphs_are_fitted_to_their_shortest_paths():
    g = graph_from_edges([(v, (v + 1) % 12) for v in range(12)])  # a cycle: no tree fits it
    tree = kelvaran.embed(g, seed=3, **CONSTRUCTION)
    refitted = tree.refit(g)
    metric = kelvaran._input.prepare(g).condensed()
    assert _ols_objective(refitted, metric) <= _ols_objective(tree, metric) + 1e-12


@pytest.mark.parametrize(
    "data, kwargs, message",
    [
        (np.array([1.0, np.nan, 2.0]), {}, "finite"),
        (np.array([1.0, np.inf, 2.0]), {}, "finite"),
        (np.array([1.0, -1.0, 2.0]), {}, "non-negative"),
        (np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), {}, "data has 4 points, the tree 3"),
        (np.array([1.0, 2.0, 2.0]), {"criterion": "median"}, "criterion must be one of"),
    ],
    ids=["nan", "inf", "negative", "mismatched", "criterion"],
)
def test_refit_refusals_change_nothing(data, kwargs, message):
    tree = kelvaran.embed(np.array([1.0, 2.0, 2.0]), seed=1, **CONSTRUCTION)
    before = dict(tree.edges)
    with pytest.raises(ValueError, match=message):
        tree.refit(data, **kwargs)
    assert tree.edges == before


def test_refine_values_are_checked():
    with pytest.raises(ValueError, match="refine must be False, True, 'ols' or 'relative'"):
        kelvaran.embed(np.array([1.0, 2.0, 2.0]), refine="yes")


def test_cli_refine(tmp_path):
    from kelvaran.cli import main

    path = tmp_path / "d.npy"
    d = pdist(np.random.default_rng(8).random((30, 3)))
    np.save(path, d)
    for flag in (["--refine"], ["--refine", "relative"]):
        out = tmp_path / f"t{len(flag)}.json"
        assert main(["embed", str(path), "-o", str(out), "--seed", "1", "--no-report", *flag]) == 0
    assert main(["embed", str(path), "--refine", "median"]) == 2


def test_refit_beyond_the_dense_limit_fits_on_sampled_pairs():
    n = 16385
    star = {(0, p): 3.0 for p in range(1, n)}
    tree = kelvaran.Tree(star, n)
    g = graph_from_edges([(0, p) for p in range(1, n)])
    refitted = tree.refit(g)
    assert tree.edges == star and tree.fit_pairs is None
    assert refitted.fit_pairs is not None and refitted.fit_pairs >= n
    np.testing.assert_allclose(refitted.edge_arrays()[1], 1.0, rtol=1e-9)
