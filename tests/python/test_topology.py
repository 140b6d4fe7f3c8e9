"""The topology and score choices of `embed` and `embed_points`, the sampled fit on demand and
Tree.refit(pairs=K)."""

import json

import networkx as nx
import numpy as np
import pytest
from scipy.spatial.distance import pdist, squareform

import kelvaran
from kelvaran import _core
from kelvaran._base import sample_pairs
from kelvaran._sampled import DEFAULT_FIT_PAIRS, pair_keys
from kelvaran_helpers import (
    CONSTRUCTION,
    noisy_binary_tree_metric,
    random_tree_metric,
    weighted_tree_metric,
)


def _points(n, d=10, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def _cycle(n):
    return nx.Graph([(v, (v + 1) % n) for v in range(n)])


def _refused_before_any_work(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a tree was built for a refused call")

    for name in (
        "construct",
        "construct_points",
        "construct_graph",
        "construct_stored",
        "neighbour_joining",
        "spanning_tree",
    ):
        monkeypatch.setattr(_core, name, refuse)
    monkeypatch.setattr(kelvaran._embed.ke, "treerep", refuse)
    monkeypatch.setattr(kelvaran._embed.ke, "treerep_graph", refuse)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda X, d, G: kelvaran.embed_points(X, distances="on_demand", topology="nj"),
            r"topology='nj' needs the dense distance matrix.*this run is on demand",
        ),
        (
            lambda X, d, G: kelvaran.embed(d, distances="on_demand", topology="nj"),
            r"topology='nj' needs the dense distance matrix",
        ),
        (
            lambda X, d, G: kelvaran.embed(G, distances="on_demand", topology="nj", seed=1),
            r"topology='nj' needs the dense distance matrix",
        ),
        (
            lambda X, d, G: kelvaran.embed(d, topology="spanning"),
            r"topology='spanning' builds a spanning tree of a graph, and this input is not a graph",
        ),
        (
            lambda X, d, G: kelvaran.embed_points(X, topology="spanning"),
            r"topology='spanning' builds a spanning tree of a graph",
        ),
        (
            lambda X, d, G: kelvaran.embed(squareform(d), score="map"),
            r"score='map' ranks each vertex's graph neighbours, and this input is not a graph",
        ),
        (
            lambda X, d, G: kelvaran.embed_points(X, score="map", topology="divisive"),
            r"score='map' ranks each vertex's graph neighbours",
        ),
        (
            lambda X, d, G: kelvaran.embed(G, topology="upgma"),
            r"topology must be one of 'auto', 'divisive', 'nj', 'spanning'; got 'upgma'",
        ),
        (lambda X, d, G: kelvaran.embed(d, topology=None), r"topology must be one of .*got None"),
        (lambda X, d, G: kelvaran.embed_points(X, topology="NJ"), r"topology must be one of"),
        (
            lambda X, d, G: kelvaran.embed(G, score="rf"),
            r"score must be one of 'distortion', 'map'; got 'rf'",
        ),
        (lambda X, d, G: kelvaran.embed_points(X, score=1), r"score must be one of .*got 1"),
    ],
    ids=[
        "points-on-demand-nj",
        "array-on-demand-nj",
        "graph-on-demand-nj",
        "array-spanning",
        "points-spanning",
        "matrix-map",
        "points-map",
        "unknown-topology",
        "none-topology",
        "uppercase-topology",
        "unknown-score",
        "number-score",
    ],
)
def test_refused_choices_name_their_reason_and_touch_nothing(monkeypatch, call, message):
    X = _points(40, 3)
    d = pdist(X)
    G = _cycle(12)
    inputs = (X.copy(), d.copy(), nx.to_edgelist(G))
    _refused_before_any_work(monkeypatch)
    with pytest.raises(ValueError, match=message):
        call(X, d, G)
    np.testing.assert_array_equal(X, inputs[0])
    np.testing.assert_array_equal(d, inputs[1])
    assert list(nx.to_edgelist(G)) == list(inputs[2])


def _unit_tree(edges):
    return {edge: 1.0 for edge in edges}


def _caterpillar(spine, legs):
    edges = [(v, v + 1) for v in range(spine - 1)]
    edges += [(v, spine + legs * v + k) for v in range(spine) for k in range(legs)]
    return _unit_tree(edges), spine * (1 + legs)


def _balanced(depth):
    size = 2 ** (depth + 1) - 1
    return _unit_tree([((v - 1) // 2, v) for v in range(1, size)]), size


def _tie_heavy_metrics():
    caterpillar, size = _caterpillar(8, 2)
    yield "caterpillar, every vertex", weighted_tree_metric(caterpillar, np.arange(size))
    yield "caterpillar, legs", weighted_tree_metric(caterpillar, np.arange(8, size))
    star = _unit_tree([(0, p) for p in range(1, 13)])
    yield "star, leaves", weighted_tree_metric(star, np.arange(1, 13))
    yield "star, hub too", weighted_tree_metric(star, np.arange(13))
    balanced, size = _balanced(4)
    yield "balanced, leaves", weighted_tree_metric(balanced, np.arange(size // 2, size))
    yield "balanced, every vertex", weighted_tree_metric(balanced, np.arange(size))
    parent = np.random.default_rng(5).integers(0, np.arange(1, 40))
    unit = _unit_tree([(int(p), v) for v, p in enumerate(parent.tolist(), start=1)])
    yield "random unit lengths", weighted_tree_metric(unit, np.arange(40))
    yield "random lengths, hidden vertices", random_tree_metric(60, 7, hidden=25)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"topology": "divisive", "refine": False},
        {"topology": "divisive"},
        {"topology": "nj", "refine": False},
        {"topology": "nj"},
        {},
        {"refine": "relative"},
        {"trials": 3, "seed": 4},
    ],
    ids=["divisive-bare", "divisive", "nj-bare", "nj", "auto", "auto-relative", "auto-trials"],
)
def test_exact_tree_metrics_come_out_exact_through_every_topology(kwargs):
    for name, metric in _tie_heavy_metrics():
        tree = kelvaran.embed(metric, **kwargs)
        assert tree.distortion(metric).maximum <= 1e-9, name
        if kwargs.get("topology") is None:
            assert tree.topology == "divisive", name


def test_spanning_tree_of_a_tree_is_exact_and_has_no_steiner_vertex():
    tree_graph = nx.random_labeled_tree(50, seed=2)
    for kwargs in (
        {"topology": "spanning"},
        {"topology": "spanning", "refine": False},
        {},
        {"distances": "on_demand", "topology": "spanning"},
    ):
        tree = kelvaran.embed(tree_graph, **kwargs)
        assert tree.distortion(tree_graph).maximum <= 1e-9
    spanning = kelvaran.embed(tree_graph, topology="spanning", refine=False)
    assert spanning.topology == "spanning" and spanning.steiner == []
    assert sorted(spanning.edges) == sorted(tuple(sorted(e)) for e in tree_graph.edges)


def test_spanning_tree_of_a_weighted_graph_keeps_its_weights():
    rng = np.random.default_rng(3)
    G = nx.convert_node_labels_to_integers(nx.random_labeled_tree(30, seed=4))
    for u, v in G.edges:
        G[u][v]["weight"] = float(rng.uniform(0.5, 3.0))
    tree = kelvaran.embed(G, topology="spanning", refine=False)
    assert tree.steiner == [] and tree.edges == {
        tuple(sorted((u, v))): w for u, v, w in G.edges(data="weight")
    }
    # With one more edge, the spanning tree drops one edge of the cycle it closes.
    G.add_edge(0, 29, weight=0.25)
    cyclic = kelvaran.embed(G, topology="spanning", refine=False)
    assert len(cyclic.edges) == 29 and set(cyclic.edges) <= {tuple(sorted(e)) for e in G.edges}
    ranking = [
        _best_ranking(G, seed=1, topology=name)[1] for name in ("divisive", "nj", "spanning")
    ]
    assert kelvaran.embed(G, seed=1, score="map").score == pytest.approx(max(ranking), abs=1e-12)


def test_auto_picks_neighbour_joining_on_a_noisy_tree_metric():
    noisy, clean = noisy_binary_tree_metric(200, 1)
    auto = kelvaran.embed(noisy, seed=1)
    construction = kelvaran.embed(noisy, seed=1, topology="divisive")
    nj = kelvaran.embed(noisy, topology="nj")
    assert auto.topology == "nj" and nj.topology == "nj" and construction.topology == "divisive"
    assert auto.edges == nj.edges
    assert auto.score == pytest.approx(nj.distortion(noisy).average, rel=1e-12)
    # Clearly better, against the noisy input and against the tree beneath it.
    assert nj.distortion(noisy).average < 0.6 * construction.distortion(noisy).average
    assert nj.distortion(clean).average < 0.2 * construction.distortion(clean).average
    # Neighbour joining's internal vertices are Steiner vertices; every point is a leaf.
    assert len(nj.steiner) == 198 and nj.n_points == 200


def _mean_average_precision(tree, graph):
    """Sala et al.'s MAP written out: each vertex's neighbours ranked by tree distance, ties
    counted against the neighbour."""
    tree_distance = squareform(tree.distances())
    precision = []
    for u in graph.nodes:
        neighbours = set(graph[u])
        row = tree_distance[u]
        others = [w for w in graph.nodes if w != u]
        ranks = []
        for v in neighbours:
            within = [w for w in others if row[w] <= row[v]]
            ranks.append(len(neighbours.intersection(within)) / len(within))
        precision.append(np.mean(ranks))
    return float(np.mean(precision))


def _best_ranking(G, **options):
    """The tree that score="map" should keep of the refitted and the bare one, and its MAP."""
    trees = [kelvaran.embed(G, **options), kelvaran.embed(G, refine=False, **options)]
    ranking = [_mean_average_precision(tree, G) for tree in trees]
    best = 1 if ranking[1] > ranking[0] else 0
    return trees[best], ranking[best]


@pytest.mark.parametrize(
    "topology, refit_kept",
    [("divisive", True), ("spanning", False)],
)
def test_score_map_keeps_a_refit_only_where_it_ranks_at_least_as_well(topology, refit_kept):
    # On the karate club the refit helps the construction's ranking and harms the spanning
    # tree's.
    G = nx.karate_club_graph()
    for _, _, data in G.edges(data=True):
        data.pop("weight")
    refitted = kelvaran.embed(G, seed=1, topology=topology)
    bare = kelvaran.embed(G, seed=1, topology=topology, refine=False)
    by_map = kelvaran.embed(G, seed=1, topology=topology, score="map")
    kept = refitted if refit_kept else bare
    assert (_mean_average_precision(refitted, G) > _mean_average_precision(bare, G)) == refit_kept
    assert by_map.edges == kept.edges
    assert by_map.score == pytest.approx(_mean_average_precision(kept, G), abs=1e-12)


def test_score_map_keeps_the_better_ranking_tree_where_distortion_disagrees():
    # On a cycle, the construction's tree has the least distortion and a path (the spanning
    # tree) ranks neighbours best.
    G = _cycle(20)
    candidates = {
        name: kelvaran.embed(G, seed=1, topology=name) for name in ("divisive", "nj", "spanning")
    }
    distortion = {name: tree.distortion(G).average for name, tree in candidates.items()}
    ranking = {name: _best_ranking(G, seed=1, topology=name)[1] for name in candidates}
    by_distortion = kelvaran.embed(G, seed=1)
    by_map = kelvaran.embed(G, seed=1, score="map")
    assert by_distortion.topology == min(distortion, key=distortion.get)
    assert by_map.topology == max(ranking, key=ranking.get)
    assert by_map.topology != by_distortion.topology
    assert by_map.score == pytest.approx(ranking[by_map.topology], abs=1e-12)
    assert _mean_average_precision(by_map, G) > _mean_average_precision(by_distortion, G)


def test_score_map_picks_among_trials_by_ranking():
    G = nx.convert_node_labels_to_integers(nx.grid_2d_graph(6, 6))
    tree = kelvaran.embed(G, seed=2, trials=6, topology="divisive", score="map")
    seeds = np.random.SeedSequence(2).spawn(6)
    ranking = []
    for child in seeds:
        one = _best_ranking(G, seed=int(child.generate_state(1)[0]), topology="divisive")
        ranking.append(one[1])
    assert tree.trial == int(np.argmax(ranking))
    assert tree.score == pytest.approx(max(ranking), abs=1e-12)


def test_refine_on_demand_fits_the_construction():
    X = _points(300)
    condensed = _core.point_distances(X, "euclidean")
    bare = kelvaran.embed_points(X, distances="on_demand", seed=3, **CONSTRUCTION)
    refined = kelvaran.embed_points(X, distances="on_demand", seed=3, topology="divisive")
    assert refined.edge_arrays()[0].tolist() == bare.edge_arrays()[0].tolist()
    assert refined.distortion(condensed).average < 0.6 * bare.distortion(condensed).average
    assert bare.fit_pairs is None and refined.fit_pairs > 300
    assert refined.held_out == pytest.approx(refined.distortion(condensed).average, rel=0.25)
    # The default on demand is the refined construction too: nothing else runs on demand.
    default = kelvaran.embed_points(X, distances="on_demand", seed=3)
    assert default.topology == "divisive" and default.edges == refined.edges


def test_trials_on_demand_are_scored_on_pairs_no_fit_used(monkeypatch):
    X = _points(300)
    fitted_on = []
    fit = _core.fit_edge_lengths_on_pairs

    def spy(n, edges, lengths, i, j, d, *args, **kwargs):
        fitted_on.append(pair_keys(n, np.asarray(i), np.asarray(j)))
        return fit(n, edges, lengths, i, j, d, *args, **kwargs)

    monkeypatch.setattr(_core, "fit_edge_lengths_on_pairs", spy)
    tree = kelvaran.embed_points(X, distances="on_demand", seed=3, topology="divisive", trials=3)
    assert len(fitted_on) == 3
    held_u, held_v = sample_pairs(300, 300 * 299 // 8, 0)
    held = pair_keys(300, held_u, held_v)
    assert not any(np.isin(keys, held).any() for keys in fitted_on)
    assert tree.fit_pairs == fitted_on[tree.trial].size
    truth = _core.point_pair_distances(X, held_u, held_v, "euclidean")
    pairs, lengths = tree.edge_arrays()
    on_held = _core.tree_pair_distances(300, pairs, lengths, held_u, held_v)
    assert tree.score == tree.held_out
    assert tree.score == pytest.approx(np.mean(np.abs(on_held - truth) / truth), rel=1e-12)


@pytest.mark.parametrize(
    "data",
    [
        lambda: np.array([2.0]),
        lambda: np.array([1.0, 2.0, 3.0]),
        lambda: nx.path_graph(2),
        lambda: _cycle(5),
    ],
    ids=["two", "three", "edge", "cycle"],
)
@pytest.mark.parametrize("distances", ["dense", "on_demand"])
def test_a_default_call_never_fails_on_small_input(data, distances):
    tree = kelvaran.embed(data(), distances=distances)
    assert tree.topology in ("divisive", "nj", "spanning")
    if distances == "on_demand":
        assert tree.fit_pairs is not None and tree.fit_pairs > 0


@pytest.mark.parametrize(
    "make",
    [
        lambda: pdist(_points(120, 4, seed=1)),
        lambda: nx.convert_node_labels_to_integers(nx.grid_2d_graph(8, 8)),
    ],
    ids=["distances", "graph"],
)
def test_refit_on_sampled_pairs_leaves_the_tree_alone_and_fits(make):
    data = make()
    tree = kelvaran.embed(data, seed=1, **CONSTRUCTION)
    before = (dict(tree.edges), tree.topology, tree.fit_pairs)
    sampled = tree.refit(data, pairs=8)
    assert (dict(tree.edges), tree.topology, tree.fit_pairs) == before
    assert sampled.edge_arrays()[0].tolist() == tree.edge_arrays()[0].tolist()
    assert 0 < sampled.fit_pairs <= 8 * tree.n_points
    full = tree.refit(data)
    assert full.fit_pairs is None
    bare = tree.distortion(data).average
    assert sampled.distortion(data).average < bare
    assert sampled.distortion(data).average < 1.3 * full.distortion(data).average


def test_refit_on_the_default_sample_keeps_exact_trees_exact():
    metric = random_tree_metric(80, 3, hidden=30)
    tree = kelvaran.embed(metric, seed=2, **CONSTRUCTION)
    pairs, lengths = tree.edge_arrays()
    stretched = kelvaran.Tree.from_arrays(pairs, lengths * 1.5, tree.n_points)
    refitted = stretched.refit(metric, pairs=DEFAULT_FIT_PAIRS)
    assert refitted.distortion(metric).maximum <= 1e-9


@pytest.mark.parametrize(
    "pairs, message",
    [
        (0, "pairs must be None or a whole number >= 1; got 0"),
        (2.5, "pairs must be None or a whole number >= 1; got 2.5"),
        (True, "pairs must be None or a whole number >= 1; got True"),
    ],
)
def test_refit_refuses_bad_pair_counts_and_changes_nothing(pairs, message):
    d = pdist(_points(20, 3))
    tree = kelvaran.embed(d, seed=1, **CONSTRUCTION)
    before = dict(tree.edges)
    with pytest.raises(ValueError, match=message):
        tree.refit(d, pairs=pairs)
    assert tree.edges == before


def _cli(argv, capsys):
    from kelvaran.cli import main

    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_topology_and_refine_choose_the_tree(tmp_path, capsys):
    noisy, _ = noisy_binary_tree_metric(60, 2)
    path = tmp_path / "noisy.npy"
    np.save(path, noisy)
    for argv, kwargs in [
        ([], {}),
        (["--topology", "nj"], {"topology": "nj"}),
        (["--topology", "divisive", "--refine", "none"], CONSTRUCTION),
        (["--refine", "relative"], {"refine": "relative"}),
    ]:
        status, out, err = _cli(["embed", path, "--seed", "4", "--format", "json", *argv], capsys)
        expected = kelvaran.embed(noisy, seed=4, **kwargs)
        assert status == 0 and out.strip() == expected.to_json(), argv
        assert f"{expected.topology} tree" in err, argv
    assert expected.topology == "nj"


def test_cli_spanning_trees_and_map_scores_of_graph_files(tmp_path, capsys):
    path = tmp_path / "cycle.edgelist"
    path.write_text("".join(f"v{v} v{(v + 1) % 20}\n" for v in range(20)))
    status, out, err = _cli(["embed", path, "--topology", "spanning", "--format", "json"], capsys)
    document = json.loads(out)
    assert status == 0 and document["steiner"] == [] and len(document["edges"]) == 19
    assert "spanning tree" in err
    status, out, err = _cli(
        ["embed", path, "--score", "map", "--seed", "1", "--no-report", "--format", "json"], capsys
    )
    G = nx.relabel_nodes(_cycle(20), {v: f"v{v}" for v in range(20)})
    assert status == 0 and out.strip() == kelvaran.embed(G, seed=1, score="map").to_json()
    status, _, err = _cli(["embed", path, "--score", "map", "--seed", "1"], capsys)
    assert status == 0 and "(MAP 0." in err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--score", "map"], "kelvaran: error: score='map' ranks each vertex's graph neighbours"),
        (
            ["--topology", "spanning"],
            "kelvaran: error: topology='spanning' builds a spanning tree of a graph",
        ),
        (["--topology", "upgma"], "kelvaran: error: argument --topology: invalid choice: 'upgma'"),
        (["--score", "rf"], "kelvaran: error: argument --score: invalid choice: 'rf'"),
    ],
    ids=["map-on-distances", "spanning-on-distances", "unknown-topology", "unknown-score"],
)
def test_cli_refusals_are_one_line(tmp_path, capsys, argv, message):
    path = tmp_path / "d.npy"
    np.save(path, pdist(_points(10, 2)))
    out_path = tmp_path / "tree.nwk"
    status, out, err = _cli(["embed", path, "-o", out_path, *argv], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1 and err.startswith(message)
    assert not out_path.exists()


def test_cli_reports_a_sampled_fit_with_its_held_out_distortion(tmp_path, capsys):
    # Beyond the dense limit the run is on demand and the default refine fits sampled pairs.
    X = _points(16385, 3, seed=4)
    path = tmp_path / "points.npy"
    np.save(path, X)
    status, _, err = _cli(
        ["embed", path, "--points", "--seed", "2", "-o", tmp_path / "t.nwk"], capsys
    )
    tree = kelvaran.embed_points(X, seed=2)
    assert status == 0 and tree.fit_pairs is not None
    assert (
        f"divisive tree (score {tree.score:.4f}), " in err
        and f"lengths fitted on {tree.fit_pairs} sampled pairs, held-out distortion "
        f"{tree.held_out:.4f}"
        in err
    )
