"""The on-demand construction against the dense one (the oracle), its inputs and its scale."""

import json
import math
import os

import networkx as nx
import numpy as np
import pytest

import kelvaran
from kelvaran import _core
from kelvaran._embed import DEFAULT_PAIRS, points_tol
from kelvaran._input import DEFAULT_REL_TOL
from kelvaran_helpers import CLI_CONSTRUCTION, CONSTRUCTION, run_cli


def _arrays(tree):
    pairs, lengths = tree.edge_arrays()
    return (pairs.tolist(), lengths.tolist())


def _points(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "integers":
        return rng.integers(0, 4, size=(n, 2)).astype(float)
    return rng.random((n, 5))


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "manhattan"])
@pytest.mark.parametrize("kind,n", [("reals", 400), ("integers", 300), ("reals", 3)])
def test_points_on_demand_equal_dense_fed_the_same_distances(metric, kind, n):
    X = _points(kind, n, 7) + (1.0 if metric == "cosine" else 0.0)
    for seed in (1, 2, 3):
        on_demand = kelvaran.embed_points(
            X, metric=metric, seed=seed, distances="on_demand", **CONSTRUCTION
        )
        dense = kelvaran.embed_points(
            X, metric=metric, seed=seed, distances="dense", **CONSTRUCTION
        )
        assert _arrays(on_demand) == _arrays(dense)
        # The dense run's own input: the distances computed by the same native code.
        condensed = _core.point_distances(X, metric)
        tol = points_tol(X, metric)
        assert _arrays(dense) == tuple(x.tolist() for x in _core.construct(condensed, n, tol, seed))


@pytest.mark.parametrize(
    "make",
    [
        lambda: (
            nx.random_labeled_tree(300, seed=3)
            if hasattr(nx, "random_labeled_tree")
            else nx.random_tree(300, seed=3)
        ),
        lambda: nx.connected_watts_strogatz_graph(400, 6, 0.2, seed=4),
        lambda: nx.grid_2d_graph(15, 20),
    ],
)
def test_graphs_on_demand_equal_dense_bit_for_bit(make):
    G = make()
    for seed in (1, 5):
        a = kelvaran.embed(G, seed=seed, distances="on_demand", **CONSTRUCTION)
        b = kelvaran.embed(G, seed=seed, distances="dense", **CONSTRUCTION)
        assert _arrays(a) == _arrays(b)
        assert a.stats["searches"] > 0


@pytest.mark.parametrize("square", [False, True])
def test_arrays_on_demand_equal_dense(square):
    X = np.random.default_rng(2).random((200, 3))
    condensed = _core.point_distances(X, "euclidean")
    data = condensed
    if square:
        n = X.shape[0]
        data = np.zeros((n, n))
        data[np.triu_indices(n, 1)] = condensed
        data += data.T
    a = kelvaran.embed(data, seed=4, distances="on_demand", **CONSTRUCTION)
    b = kelvaran.embed(data, seed=4, distances="dense", **CONSTRUCTION)
    assert _arrays(a) == _arrays(b)


def test_stored_cells_grow_with_n_times_depth_not_n_squared():
    per_point = []
    for n in (500, 1000, 2000):
        X = np.random.default_rng(n).random((n, 10))
        tree = kelvaran.embed_points(X, seed=1, distances="on_demand", **CONSTRUCTION)
        per_point.append(tree.stats["stored_cells"] / n)
    assert per_point[0] < 100
    assert per_point[2] < 1.5 * per_point[0]


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "cosine"])
@pytest.mark.parametrize("distances", ["dense", "on_demand"])
@pytest.mark.parametrize("exponent", [520, -565, 1021], ids=["1e156", "1e-170", "1e307"])
def test_extreme_coordinates_give_the_tree_of_moderate_ones_scaled(metric, distances, exponent):
    # Their distances overflow or underflow when computed as given; a power of two scales
    # every distance exactly, so the tree is the moderate one's with its lengths scaled.
    X = np.random.default_rng(4).random((40, 2)) + 0.1
    scale = math.ldexp(1.0, exponent)
    expected = kelvaran.embed_points(
        X, metric=metric, distances=distances, trials=2, **CONSTRUCTION
    )
    tree = kelvaran.embed_points(
        X * scale, metric=metric, distances=distances, trials=2, **CONSTRUCTION
    )
    pairs, lengths = expected.edge_arrays()
    assert tree.edge_arrays()[0].tolist() == pairs.tolist()
    factor = 1.0 if metric == "cosine" else scale
    assert tree.edge_arrays()[1].tolist() == (lengths * factor).tolist()
    assert tree.score == expected.score
    for pairs in (None, 500):
        d = tree.distortion(X * scale, metric=metric, pairs=pairs)
        e = expected.distortion(X, metric=metric, pairs=pairs)
        assert (d.average, d.maximum, d.l1, d.linf) == (
            e.average,
            e.maximum,
            e.l1 * factor,
            e.linf * factor,
        )


def test_the_default_tolerance_of_points_bounds_the_diameter_from_point_zero():
    X = np.array([[0.0, 0.0], [3.0, 4.0], [6.0, 8.0]])
    assert points_tol(X, "euclidean") == DEFAULT_REL_TOL * 20.0


def test_auto_switches_to_on_demand_beyond_the_dense_limit():
    X = np.random.default_rng(0).random((16385, 3))
    tree = kelvaran.embed_points(X, seed=2, **CONSTRUCTION)
    assert tree.stats is not None and tree.n_points == 16385
    assert kelvaran.embed_points(X[:50], seed=2, **CONSTRUCTION).stats is None
    with pytest.raises(ValueError, match="dense distances stop at 16384"):
        kelvaran.embed_points(X, distances="dense")
    # Beyond the dense limit the default samples DEFAULT_PAIRS pairs from seed 0.
    assert tree.distortion(X, metric="euclidean") == tree.distortion(
        X, metric="euclidean", pairs=DEFAULT_PAIRS, seed=0
    )


@pytest.mark.parametrize(
    "data,message",
    [
        ([[0.0, 1.0], [np.nan, 2.0]], "coordinate 0 of point 1 is nan"),
        ([[0.0, 1.0], [np.inf, 2.0]], "coordinate 0 of point 1 is inf"),
        ([[0.0, 1.0], [2.0]], "ragged"),
        (np.zeros((0, 3)), "at least 2 points"),
        ([[1.0, 2.0]], "at least 2 points"),
        ([["a", "b"], ["c", "d"]], "strings"),
        (np.zeros((4,)), "an \\(N, d\\) array"),
    ],
)
def test_bad_coordinates_are_refused_saying_what_and_where(data, message):
    with pytest.raises(ValueError, match=message):
        kelvaran.embed_points(data)


def test_bad_options_are_refused():
    X = np.random.default_rng(0).random((5, 2))
    with pytest.raises(ValueError, match="metric must be one of"):
        kelvaran.embed_points(X, metric="chebyshev")
    with pytest.raises(ValueError, match="distances must be one of"):
        kelvaran.embed(X, distances="lazy")
    with pytest.raises(ValueError, match="point 1 is all zeros"):
        kelvaran.embed_points([[1.0, 0.0], [0.0, 0.0]], metric="cosine")
    G = nx.path_graph(4)
    nx.set_edge_attributes(G, 2.5, "weight")
    with pytest.raises(ValueError, match="weighted graphs run on dense distances only"):
        kelvaran.embed(G, distances="on_demand")
    with pytest.raises(ValueError, match="2 components"):
        kelvaran.embed(nx.union(nx.path_graph(3), nx.path_graph([5, 6])), distances="on_demand")


def test_sampled_distortion_matches_the_full_one_on_the_same_pairs():
    X = np.random.default_rng(1).random((300, 4))
    tree = kelvaran.embed_points(X, seed=3, **CONSTRUCTION)
    condensed = _core.point_distances(X, "euclidean")
    full = tree.distortion(condensed)
    sampled = tree.distortion(X, metric="euclidean", pairs=50000, seed=1)
    assert sampled.maximum <= full.maximum + 1e-12
    assert sampled.average == pytest.approx(full.average, rel=0.1)
    assert tree.distortion(X, metric="euclidean", pairs=100, seed=4) == tree.distortion(
        condensed, pairs=100, seed=4
    )
    # Up to the dense limit, coordinates are compared on every pair.
    assert tree.distortion(X, metric="euclidean") == full


# Two lines of licence, then four synsets: entity <- abstraction, entity <- thing,
# abstraction <- idea (an instance hypernym); a pointer to a verb is not an edge.
_WORDNET = b"""  1 licence text  
  2 more licence  
00001740 03 n 01 entity 0 002 ~ 00002137 n 0000 ~ 00002452 n 0000 | that which is
00002137 03 n 02 abstraction 0 abstract_entity 0 002 @ 00001740 n 0000 + 00692347 v 0101 | a concept
00002452 03 n 01 thing 0 001 @ 00001740 n 0000 | a separate and self-contained entity
05833840 09 n 01 idea 0 001 @i 00002137 n 0000 | the content of cognition
"""


def test_wordnet_reader_builds_the_hypernym_graph(tmp_path):
    from kelvaran.io import read_wordnet

    path = tmp_path / "data.noun"
    path.write_bytes(_WORDNET)
    graph, labels = read_wordnet(tmp_path)
    assert labels == ["entity.00001740", "abstraction.00002137", "thing.00002452", "idea.05833840"]
    assert graph.adj_list() == {0: [1, 2], 1: [0, 3], 2: [0], 3: [1]}


@pytest.mark.parametrize(
    "text, message",
    [
        (b"00001740 03 n zz entity\n", "not a WordNet data line"),
        (
            _WORDNET.replace(b"@ 00001740 n 0000 | a sep", b"@ 09999999 n 0000 | a sep"),
            "points to 09999999",
        ),
        (_WORDNET.replace(b"@i 00002137", b"~ 00002137"), "1 synsets have no hypernym link"),
        (b"  1 licence only\n", "no synsets"),
    ],
    ids=["garbled", "dangling", "disconnected", "empty"],
)
def test_wordnet_reader_refusals(tmp_path, text, message):
    from kelvaran.io import read_wordnet

    path = tmp_path / "data.noun"
    path.write_bytes(text)
    with pytest.raises(ValueError, match=message):
        read_wordnet(path)


@pytest.mark.skipif(
    not os.path.exists("/usr/share/wordnet/data.noun"),
    reason="Debian's wordnet-base, which scripts/setup.sh installs",
)
def test_the_wordnet_noun_graph_embeds_on_demand():
    from kelvaran.io import read_wordnet

    graph, labels = read_wordnet("/usr/share/wordnet")
    assert len(labels) == 82115
    assert sum(len(v) for v in graph.adj_list().values()) // 2 == 84427
    tree = kelvaran.embed(graph, labels=labels, seed=1, **CONSTRUCTION)
    assert tree.n_points == 82115 and tree.stats["searches"] > 0
    # Sampled pairs: the graph is far too large for every pair.
    assert tree.distortion(graph, pairs=500).average < 0.5


def test_cli_embeds_points_and_wordnet_files(tmp_path, capsys):
    from kelvaran.cli import main

    points = tmp_path / "points.npy"
    np.save(points, np.random.default_rng(2).random((300, 4)))
    out = tmp_path / "tree.json"
    argv = ["embed", points, "--points", "--metric", "manhattan", "--seed", 3, *CLI_CONSTRUCTION]
    status, _, err = run_cli([*argv, "-o", out], capsys)
    assert status == 0
    document = json.loads(out.read_text())
    assert document["n_points"] == 300
    expected = kelvaran.embed_points(np.load(points), metric="manhattan", seed=3, **CONSTRUCTION)
    assert [tuple(e[:2]) for e in document["edges"]] == list(expected.edges)
    assert "average distortion" in err
    noun = tmp_path / "data.noun"
    noun.write_bytes(_WORDNET)
    assert main(["embed", str(noun), "--format", "edges", "--no-report"]) == 0
    assert "abstraction.00002137" in capsys.readouterr().out
    assert main(["embed", str(points), "--metric", "cosine"]) == 2
    assert "--metric needs --points" in capsys.readouterr().err


def test_cli_writes_the_lengths_of_coordinates_near_the_largest_float(tmp_path, capsys):
    X = np.random.default_rng(5).random((30, 2))
    points = tmp_path / "points.npy"
    np.save(points, X * math.ldexp(1.0, 1022))
    out = tmp_path / "tree.json"
    status, _, err = run_cli(["embed", points, "--points", *CLI_CONSTRUCTION, "-o", out], capsys)
    assert status == 0
    lengths = [e[2] for e in json.loads(out.read_text())["edges"]]
    expected = kelvaran.embed_points(X, **CONSTRUCTION).edge_arrays()[1] * math.ldexp(1.0, 1022)
    assert lengths == expected.tolist()
    assert "average distortion nan" not in err


def _graph_csr(G):
    """The compressed adjacency construct_graph reads, of a graph on vertices 0..N-1."""
    neighbours = [sorted(G.adj[v]) for v in range(G.number_of_nodes())]
    offsets = np.cumsum([0] + [len(a) for a in neighbours]).astype(np.int64)
    targets = np.array([u for a in neighbours for u in a], dtype=np.int32)
    return offsets, targets


@pytest.mark.parametrize(
    "make",
    [
        lambda t: _core.construct_points(
            _points("reals", 3000, 1), "euclidean", 1e-9, 3, n_threads=t
        )[:2],
        lambda t: _core.construct_points(
            _points("integers", 2000, 2), "manhattan", 0.3, 3, n_threads=t
        )[:2],
        lambda t: _core.construct(
            _core.point_distances(_points("reals", 2000, 3), "euclidean"),
            2000,
            1e-9,
            3,
            parallel=True,
            n_threads=t,
        ),
        lambda t: _core.construct_stored(
            _core.point_distances(_points("reals", 2000, 3), "euclidean"),
            2000,
            1e-9,
            3,
            n_threads=t,
        )[:2],
        lambda t: _core.construct_graph(
            *_graph_csr(nx.connected_watts_strogatz_graph(3000, 4, 0.3, seed=5)),
            0.1,
            3,
            n_threads=t,
        )[:2],
    ],
    ids=["points", "integer points", "dense array", "stored array", "graph"],
)
def test_one_run_gives_the_same_tree_on_any_number_of_threads(make):
    one = tuple(x.tolist() for x in make(1))
    for threads in (2, 3, 8):
        assert tuple(x.tolist() for x in make(threads)) == one, threads


def test_the_dense_and_on_demand_runs_share_their_tree_across_thread_counts():
    X = _points("reals", 2500, 4)
    dense = _core.construct(_core.point_distances(X, "euclidean"), 2500, 1e-9, 8, n_threads=1)
    on_demand = _core.construct_points(X, "euclidean", 1e-9, 8, n_threads=4)
    assert [x.tolist() for x in dense] == [x.tolist() for x in on_demand[:2]]
    # Steiner ids stay dense from N on.
    ids = np.unique(dense[0])
    assert ids.tolist() == list(range(ids.size))


def test_n_jobs_splits_one_run_without_changing_its_tree():
    X = _points("reals", 3000, 6)
    one = kelvaran.embed_points(X, seed=4, distances="on_demand")
    many = kelvaran.embed_points(X, seed=4, distances="on_demand", n_jobs=4)
    assert _arrays(one) == _arrays(many)


def test_n_threads_below_one_is_refused():
    with pytest.raises(ValueError, match="n_threads must be at least 1"):
        _core.construct_points(_points("reals", 10, 1), "euclidean", 1e-9, 1, n_threads=0)
