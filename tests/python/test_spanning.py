"""Spanning trees of graphs and the mean average precision of a tree, from kelvaran._core."""

import math

import networkx as nx
import numpy as np
import pytest

import kelvaran
from kelvaran import _core


def csr(graph, weight=None):
    """(offsets, targets, weights) of a networkx graph over nodes 0..n-1, both ends listed."""
    n = graph.number_of_nodes()
    rows = [sorted(graph.adj[v]) for v in range(n)]
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    targets = np.array([w for r in rows for w in r], dtype=np.int32)
    weights = (
        None
        if weight is None
        else np.array(
            [graph.edges[v, w][weight] for v, r in enumerate(rows) for w in r], dtype=np.float64
        )
    )
    return offsets, targets, weights


def edge_set(pairs):
    return {tuple(int(x) for x in row) for row in pairs}


@pytest.mark.parametrize("lam", [0.0, 0.1, math.inf])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_spanning_tree_of_a_tree_is_the_tree(lam, weighted):
    tree = (
        nx.random_labeled_tree(60, seed=4)
        if hasattr(nx, "random_labeled_tree")
        else nx.random_tree(60, seed=4)
    )
    for k, (u, v) in enumerate(tree.edges):
        tree.edges[u, v]["w"] = 0.5 + k % 3
    offsets, targets, weights = csr(tree, "w" if weighted else None)
    pairs, lengths, root = _core.spanning_tree(offsets, targets, weights, lam=lam)
    assert edge_set(pairs) == {(min(u, v), max(u, v)) for u, v in tree.edges}
    expected = [tree.edges[u, v]["w"] if weighted else 1.0 for u, v in pairs]
    assert lengths.tolist() == expected
    # The default root is the tree's centre.
    assert root in nx.center(tree)


def test_one_cycle_keeps_every_edge_but_one():
    # A hexagon with tails: the tree may drop only a hexagon edge, and keeps all the others.
    graph = nx.cycle_graph(6)
    graph.add_edges_from([(0, 6), (6, 7), (3, 8), (2, 9)])
    offsets, targets, _ = csr(graph)
    edges = {(min(u, v), max(u, v)) for u, v in graph.edges}
    for lam in [0.0, 0.075, 1.0, math.inf]:
        pairs, lengths, _ = _core.spanning_tree(offsets, targets, root=0, lam=lam)
        kept = edge_set(pairs)
        assert kept <= edges and len(kept) == len(edges) - 1
        (dropped,) = edges - kept
        assert dropped[0] < 6 and dropped[1] < 6
        tree = kelvaran.Tree.from_arrays(pairs, lengths, graph.number_of_nodes())
        assert not tree.steiner


def test_breadth_first_and_shortest_path_trees_keep_root_distances():
    graph = nx.connected_watts_strogatz_graph(80, 4, 0.3, seed=2)
    rng = np.random.default_rng(1)
    for u, v in graph.edges:
        graph.edges[u, v]["w"] = float(rng.uniform(0.2, 3.0))
    for weight in [None, "w"]:
        offsets, targets, weights = csr(graph, weight)
        pairs, lengths, root = _core.spanning_tree(offsets, targets, weights, root=5, lam=math.inf)
        assert root == 5
        tree = nx.Graph()
        tree.add_weighted_edges_from((int(u), int(v), w) for (u, v), w in zip(pairs, lengths))
        want = nx.single_source_dijkstra_path_length(graph, 5, weight=weight or (lambda *_: 1))
        got = nx.single_source_dijkstra_path_length(tree, 5)
        assert got == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda o, t: _core.spanning_tree(o, t, root=9), "root 9 is not a vertex (0..4)"),
        (
            lambda o, t: _core.spanning_tree(o, t, root=0, lam=-0.5),
            "lambda must be >= 0 (or infinite); got -0.500000",
        ),
        (
            lambda o, t: _core.spanning_tree(o, t, np.array([1.0, -1.0, 1.0, 1.0, 1.0, 1.0])),
            "edge 1-0 has weight -1.000000; weights must be finite and non-negative",
        ),
        (
            lambda o, t: _core.spanning_tree(o, t, np.ones(3)),
            "weights must hold one value per target",
        ),
        (
            lambda o, t: _core.spanning_tree(o[:-1], t),
            "offsets must rise from 0 to the number of targets in N + 1 steps",
        ),
        (
            lambda o, t: _core.spanning_tree(o, t, root=4),
            "the graph is not connected: 3 of its 5 vertices cannot be reached from vertex 4",
        ),
    ],
)
def test_spanning_tree_refusals(call, message):
    # 0-1-2 and 3-4: two components.
    offsets = np.array([0, 1, 3, 4, 5, 6], dtype=np.int64)
    targets = np.array([1, 0, 2, 1, 4, 3], dtype=np.int32)
    with pytest.raises(ValueError) as caught:
        call(offsets, targets)
    assert str(caught.value) == message


def literal_map(tree_graph, graph, points):
    """Sala et al.'s MAP, straight from the definition, over every point with a neighbour."""
    distance = dict(nx.all_pairs_dijkstra_path_length(tree_graph))
    scores = []
    for u in range(points):
        near = set(graph.adj[u]) - {u}
        if not near:
            continue
        total = 0.0
        for v in near:
            ball = [w for w in range(points) if w != u and distance[u][w] <= distance[u][v]]
            total += len(near.intersection(ball)) / len(ball)
        scores.append(total / len(near))
    return float(np.mean(scores)), scores


def tree_graph(pairs, lengths):
    out = nx.Graph()
    out.add_weighted_edges_from((int(u), int(v), float(w)) for (u, v), w in zip(pairs, lengths))
    return out


@pytest.mark.parametrize("name", ["karate", "florentine", "lollipop"])
def test_map_matches_the_definition(name):
    graph = {
        "karate": nx.karate_club_graph,
        "florentine": lambda: nx.convert_node_labels_to_integers(nx.florentine_families_graph()),
        "lollipop": lambda: nx.lollipop_graph(6, 7),
    }[name]()
    n = graph.number_of_nodes()
    offsets, targets, _ = csr(graph)
    # A spanning tree (no other vertices) and the construction's tree (with Steiner vertices).
    spanning = _core.spanning_tree(offsets, targets, lam=0.1)[:2]
    built = kelvaran.embed(graph, seed=1)
    ends = np.array(list(built.edges), dtype=np.int64).reshape(-1, 2)
    lengths = np.array(list(built.edges.values()))
    for pairs, lengths in [spanning, (ends, lengths)]:
        want, _ = literal_map(tree_graph(pairs, lengths), graph, n)
        mean, error, rows, eligible = _core.tree_map_score(n, pairs, lengths, offsets, targets)
        assert mean == pytest.approx(want, abs=1e-12)
        assert (error, rows, eligible) == (0.0, n, n)
        for threads in [2, 5]:
            again = _core.tree_map_score(n, pairs, lengths, offsets, targets, n_threads=threads)
            assert again[0] == mean


def test_sampled_map_is_the_mean_of_its_rows():
    graph = nx.karate_club_graph()
    offsets, targets, _ = csr(graph)
    pairs, lengths, _ = _core.spanning_tree(offsets, targets, lam=math.inf)
    full, rows = literal_map(tree_graph(pairs, lengths), graph, 34)
    mean, error, scored, eligible = _core.tree_map_score(
        34, pairs, lengths, offsets, targets, sample=12, seed=3
    )
    assert (scored, eligible) == (12, 34)
    # Some 12 rows' mean, and its standard error from their spread.
    assert min(rows) <= mean <= max(rows)
    spread = np.std(rows, ddof=1)
    assert 0 < error < spread
    assert _core.tree_map_score(34, pairs, lengths, offsets, targets, sample=12, seed=3)[0] == mean


def test_map_refusals():
    graph = nx.path_graph(4)
    offsets, targets, _ = csr(graph)
    pairs, lengths, _ = _core.spanning_tree(offsets, targets)
    with pytest.raises(ValueError, match=r"^neighbour 7 is not a point \(0..3\)$"):
        _core.tree_map_score(4, pairs, lengths, offsets, np.array([1, 0, 2, 1, 7, 2], np.int32))
    with pytest.raises(ValueError, match="^the graph has no edge between distinct points$"):
        _core.tree_map_score(4, pairs, lengths, np.zeros(5, np.int64), np.zeros(0, np.int32))
    with pytest.raises(ValueError, match=r"^seed must lie in \[0, 2\*\*32\)$"):
        _core.tree_map_score(4, pairs, lengths, offsets, targets, sample=2, seed=2**40)
