import json
import math
import os

import mpmath
import networkx as nx
import numpy as np
import pytest

import kelvaran
from kelvaran.hyperbolic import HyperbolicEmbedding, to_hyperbolic, write_hyperbolic_json
from kelvaran_helpers import CONSTRUCTION, interrupt_child

# Points 0..5 and Steiner vertices 6..8; point 2 is internal, Steiner 7 has degree four.
SMALL_EDGES = {
    (0, 6): 1.0,
    (1, 6): 0.5,
    (6, 7): 1.5,
    (2, 7): 2.0,
    (3, 7): 0.75,
    (7, 8): 1.0,
    (4, 8): 0.5,
    (2, 5): 1.25,
}


@pytest.fixture
def small():
    return kelvaran.Tree(SMALL_EDGES, 6)


def moebius_reference(tree, tau, root, bits):
    """Sarkar's construction straight in the Poincare disk with mpmath at `bits` bits: each
    vertex is the image of a point at the origin's distance tau * length under the isometry
    that carries the origin to its parent, and the directions around each vertex are tracked
    as angles in the disk."""
    adjacency = tree.adjacency()
    with mpmath.workprec(bits):
        z = {root: mpmath.mpc(0)}
        # Euclidean direction, at each vertex, of the way back to its parent.
        back = {root: mpmath.mpf(0)}
        queue = [root]
        for p in queue:
            children = sorted(w for w, _ in adjacency[p] if w not in z)
            degree = len(adjacency[p])
            for k, child in enumerate(children):
                slot = k if p == root else k + 1
                heading = back[p] + 2 * mpmath.pi * slot / degree
                length = dict(adjacency[p])[child]
                # Move the parent to the origin, step out, move back.
                c = z[p]
                q = mpmath.tanh(mpmath.mpf(tau) * length / 2) * mpmath.expj(heading)
                w = 1 + mpmath.conj(c) * q
                z[child] = (q + c) / w
                # Directions at the child turn by -2 arg(w) under the map.
                back[child] = heading + mpmath.pi - 2 * mpmath.arg(w)
                queue.append(child)
    return z


def disk_distance(a, b):
    gap = abs(a - b) ** 2
    return mpmath.acosh(1 + 2 * gap / ((1 - abs(a) ** 2) * (1 - abs(b) ** 2)))


def ball_distance(x, y):
    """Distance in the Poincare ball between points given as coordinate lists."""
    gap = sum((a - b) ** 2 for a, b in zip(x, y))
    scale = (1 - sum(a**2 for a in x)) * (1 - sum(b**2 for b in y))
    return mpmath.acosh(1 + 2 * gap / scale)


@pytest.mark.parametrize(
    "tau, root",
    [(1.0, None), (30.0, None), (200.0, 0), (7.5, 8)],
    ids=["unit", "scaled", "large_from_leaf", "from_steiner"],
)
def test_distance_matches_a_high_precision_moebius_construction(small, tau, root):
    emb = small.to_hyperbolic(tau, root=root)
    bits = int(1.5 * tau * 8) + 400
    z = moebius_reference(small, tau, emb.root, bits)
    with mpmath.workprec(bits):
        for u in small.vertices:
            for v in small.vertices:
                expected = float(disk_distance(z[u], z[v]))
                assert emb.distance(u, v) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("dim", [2, 4])
@pytest.mark.parametrize("model", ["poincare", "hyperboloid"])
@pytest.mark.parametrize("tau", [2.0, 150.0], ids=["float64", "decimal"])
def test_coordinates_give_back_the_distances(small, tau, model, dim):
    emb = small.to_hyperbolic(tau, dim=dim)
    bits = emb.bits_needed(model)
    rows = emb.to_poincare() if model == "poincare" else emb.to_hyperboloid()
    # The default tau of this tree lies between the two.
    assert rows.dtype == (np.float64 if tau == 2.0 else object)
    assert rows.shape == (len(emb.vertices), dim if model == "poincare" else dim + 1)
    ids = emb.vertices
    with mpmath.workprec(2 * bits + 64):
        points = [[mpmath.mpf(x) for x in row] for row in rows]
        for i, u in enumerate(ids):
            for j, v in enumerate(ids):
                x, y = points[i], points[j]
                if model == "poincare":
                    d = ball_distance(x, y)
                else:
                    assert x[0] ** 2 - sum(c**2 for c in x[1:]) == pytest.approx(1, abs=1e-9)
                    # The Minkowski norm of the difference, 2 sinh(d / 2), is 0 for a point and
                    # itself, where float64 rounding off the hyperboloid would move acosh.
                    gap = [a - b for a, b in zip(x, y)]
                    d = 2 * mpmath.asinh(
                        mpmath.sqrt(max(0, sum(g**2 for g in gap[1:]) - gap[0] ** 2)) / 2
                    )
                assert float(d) == pytest.approx(emb.distance(u, v), abs=1e-6)


def test_default_root_is_the_centre_and_default_tau_is_the_largest_float64_one(small):
    emb = small.to_hyperbolic()
    heights = {v: small.to_hyperbolic(1.0, root=v).height for v in small.vertices}
    assert emb.height == min(heights.values())
    assert heights[emb.root] == emb.height
    own = small.distances()
    relative = np.abs(emb.distances() / emb.tau - own) / own
    # added_distortion samples 2,000 pairs of the 15 there are.
    assert emb.added_distortion == pytest.approx(relative.mean(), rel=0.1)
    assert emb.to_poincare().dtype == np.float64
    # A little more tau and float64 is no longer exact: strings again.
    assert small.to_hyperbolic(emb.tau * 1.01).to_hyperboloid().dtype == object


def float64_distances(rows, model):
    """All pair distances computed in float64 from float64 coordinates by well-conditioned
    formulas."""
    x = np.asarray(rows, dtype=np.float64)
    if model == "poincare":
        gap = np.linalg.norm(x[:, None, :] - x[None, :, :], axis=2)
        scale = 1 - np.sum(x * x, axis=1)
        return 2 * np.arcsinh(gap / np.sqrt(np.outer(scale, scale)))
    gap = x[:, None, :] - x[None, :, :]
    square = np.sum(gap[..., 1:] ** 2, axis=2) - gap[..., 0] ** 2
    return 2 * np.arcsinh(np.sqrt(np.maximum(square, 0.0)) / 2)


@pytest.mark.parametrize("model", ["poincare", "hyperboloid"])
@pytest.mark.parametrize(
    "graph, dim",
    [
        ("les_miserables", 2),
        ("karate", 2),
        ("balanced_tree", 2),
        ("les_miserables", 10),
        ("star", 5),
    ],
)
def test_float64_coordinates_at_the_default_tau_hold_every_distance(graph, dim, model):
    g = {
        "les_miserables": nx.les_miserables_graph,
        "karate": nx.karate_club_graph,
        "balanced_tree": lambda: nx.balanced_tree(3, 5),
        "star": lambda: nx.star_graph(150),
    }[graph]()
    emb = kelvaran.embed(g, seed=1).to_hyperbolic(dim=dim)
    assert emb.dim == dim
    rows = emb.to_poincare() if model == "poincare" else emb.to_hyperboloid()
    assert rows.dtype == np.float64
    assert rows.shape == (len(emb.vertices), dim if model == "poincare" else dim + 1)
    if model == "poincare":
        assert (np.sum(rows * rows, axis=1) < 1).all()
    ids = np.array(emb.vertices)
    u, v = np.triu_indices(len(ids), 1)
    exact = emb._form.pair_distances(ids[u], ids[v])
    got = float64_distances(rows, model)[u, v]
    positive = exact > 0
    assert np.max(np.abs(got[positive] - exact[positive]) / exact[positive]) <= 1e-9
    # Decimal strings at the same tau agree with the float64 rows, whose radii about the
    # root carry a few roundings that cosh and sinh scale by the radius.
    strings = emb.to_poincare(bits=80) if model == "poincare" else emb.to_hyperboloid(bits=200)
    scale = 1.0 if model == "poincare" else rows[:, :1]
    np.testing.assert_allclose(strings.astype(np.float64) / scale, rows / scale, rtol=0, atol=1e-12)


def test_float64_is_refused_where_it_cannot_hold_the_asked_tau(small):
    largest = small.to_hyperbolic().tau
    emb = small.to_hyperbolic(2 * largest)
    for call in (lambda: emb.to_poincare(bits=53), lambda: emb.to_hyperboloid(bits=53)):
        with pytest.raises(ValueError) as caught:
            call()
        text = str(caught.value)
        assert f"are not exact in float64, which holds them up to tau={largest:.6g}" in text
        assert text.endswith("bits, as decimal strings; got bits=53")
    assert emb.to_poincare().dtype == object
    assert small.to_hyperbolic(largest / 2).to_hyperboloid(bits=53).dtype == np.float64


_LARGE_TREE = """
import numpy as np
import kelvaran
n = 1_500_000
parent = (np.random.default_rng(0).random(n - 1) * np.arange(1, n)).astype(np.int64)
pairs = np.column_stack([parent, np.arange(1, n)])
tree = kelvaran.Tree.from_arrays(np.sort(pairs, axis=1), np.ones(n - 1), n)
"""


@pytest.mark.parametrize("dim", [2, 10])
def test_ctrl_c_stops_a_conversion(dim):
    line, waited = interrupt_child(_LARGE_TREE, f"tree.to_hyperbolic(dim={dim})", 1.0)
    assert line == "interrupted"
    assert waited < 1.5


def test_more_dimensions_spread_the_children_of_a_hub_and_lose_less():
    tree = kelvaran.embed(nx.balanced_tree(20, 2), seed=1)
    flat, spread = tree.to_hyperbolic(), tree.to_hyperbolic(dim=10)
    adjacency = tree.adjacency()
    hub = next(v for v, _ in adjacency[spread.root])
    children = [v for v, _ in adjacency[hub] if v != spread.root]

    def angle_at_hub(emb, a, b):
        # Both a unit edge away: 2 asinh(sinh(tau) sin(angle / 2)) apart.
        gap = np.sinh(emb.distance(a, b) / 2) / np.sinh(emb.tau)
        return 2 * np.degrees(np.arcsin(min(gap, 1.0)))

    pairs = [(a, b) for k, a in enumerate(children) for b in children[k + 1 :]]
    assert min(angle_at_hub(flat, a, b) for a, b in pairs) == pytest.approx(360 / 21)
    assert min(angle_at_hub(spread, a, b) for a, b in pairs) > 45
    assert min(angle_at_hub(spread, a, spread.root) for a in children) > 90
    assert spread.added_distortion < flat.added_distortion / 2


def test_distances_are_condensed_point_distances(small):
    emb = small.to_hyperbolic(3.0)
    condensed = emb.distances()
    expected = [emb.distance(i, j) for i in range(6) for j in range(i + 1, 6)]
    np.testing.assert_array_equal(condensed, expected)


def test_distortion_falls_with_tau(small):
    own = small.distances()
    low, high = (small.to_hyperbolic(t).distortion(own) for t in (10.0, 100.0))
    assert isinstance(low, kelvaran.Distortion)
    assert high.average < low.average / 5
    assert low.maximum >= low.average > 0


def test_the_default_tau_embeds_slivers_at_zero_so_that_float64_holds():
    # A fit leaves edges of 1e-9 of the height where their best length is zero; no tau lets
    # float64 hold such a pair to 1e-9 of its distance.
    rng = np.random.default_rng(0)
    n = 50
    parent = (rng.random(n - 1) * np.arange(1, n)).astype(np.int64)
    pairs = np.sort(np.column_stack([parent, np.arange(1, n)]), axis=1)
    lengths = rng.uniform(0.5, 2.0, n - 1)
    sliver = 7
    lengths[sliver] = 3e-9
    tree = kelvaran.Tree.from_arrays(pairs, lengths, n)
    emb = tree.to_hyperbolic()
    assert emb.to_poincare().dtype == np.float64
    u, v = pairs[sliver]
    assert emb.distance(int(u), int(v)) == 0.0
    zeroed = lengths.copy()
    zeroed[sliver] = 0.0
    same = kelvaran.Tree.from_arrays(pairs, zeroed, n).to_hyperbolic()
    assert same.tau == emb.tau
    np.testing.assert_array_equal(same.to_poincare(), emb.to_poincare())
    # Asked for, a tau keeps every length.
    assert tree.to_hyperbolic(emb.tau).distance(int(u), int(v)) > 0


def test_zero_length_edges_and_a_huge_scale_stay_finite():
    tree = kelvaran.Tree({(0, 4): 0.0, (1, 4): 1.0, (4, 5): 0.0, (2, 5): 2.0, (3, 5): 1.0}, 4)
    emb = tree.to_hyperbolic(1000.0, root=0)
    assert emb.distance(0, 4) == 0.0 and emb.distance(0, 5) == 0.0
    d = emb.distances()
    assert np.isfinite(d).all()
    np.testing.assert_allclose(d / 1000.0, tree.distances(), rtol=2e-3)
    rows = emb.to_poincare()
    assert all(mpmath.isfinite(mpmath.mpf(x)) for row in rows for x in row)


@pytest.mark.parametrize(
    "tau",
    [0.0, -1.0, math.nan, math.inf, True, "2"],
    ids=["zero", "negative", "nan", "inf", "bool", "text"],
)
def test_refuses_bad_tau(small, tau):
    with pytest.raises(ValueError, match="tau"):
        small.to_hyperbolic(tau)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: to_hyperbolic(kelvaran.Tree({}, 0)), "empty"),
        (lambda t: t.to_hyperbolic(root=42), "not in the tree"),
        (lambda t: t.to_hyperbolic(root=1.5), "root"),
        (lambda t: t.to_hyperbolic(2.0).distance(0, 9), "not in the tree"),
        (lambda t: t.to_hyperbolic(100.0).to_poincare(bits=53), r"need at least \d+ bits"),
        (lambda t: t.to_hyperbolic(1.0).to_hyperboloid(bits=0), "bits"),
        (lambda t: t.to_hyperbolic(1.0).bits_needed("klein"), "model"),
        (lambda t: t.to_hyperbolic(dim=1), "dim must be a whole number from 2 to 64; got 1"),
        (lambda t: t.to_hyperbolic(dim=3.0), "dim must be a whole number from 2 to 64; got 3.0"),
        (lambda t: t.to_hyperbolic(dim=10**6), "dim must be a whole number from 2 to 64"),
    ],
    ids=[
        "empty_tree",
        "unknown_root",
        "fractional_root",
        "unknown_vertex",
        "float64_too_short",
        "zero_bits",
        "unknown_model",
        "dim_one",
        "dim_float",
        "dim_huge",
    ],
)
def test_refusals(small, call, message):
    with pytest.raises(ValueError, match=message):
        call(small)


@pytest.mark.parametrize(
    "graph",
    [nx.path_graph(12), nx.star_graph(9), nx.balanced_tree(2, 4)],
    ids=["path", "star", "binary"],
)
def test_map_of_a_tree_graph_is_one(graph):
    emb = kelvaran.embed(graph, **CONSTRUCTION).to_hyperbolic(10.0)
    assert emb.map_score(graph) == 1.0


def test_map_ranks_by_distance_with_labels():
    # Points 1..4 around point 0: from leaf "p1" the opposite leaf "p3" comes after "p0" and
    # the two side leaves.
    tree = kelvaran.Tree(
        {(0, 1): 1.0, (0, 2): 1.0, (0, 3): 1.0, (0, 4): 1.0}, 5, labels=[f"p{i}" for i in range(5)]
    )
    graph = nx.Graph([("p1", "p3"), ("p0", "p2")])
    emb = tree.to_hyperbolic(5.0, root=0)
    # Rows: p0 (p2 ties with the other three leaves: 1/4), p1 (1/4), p2 (its neighbour p0 is
    # nearest: 1), p3 (1/4).
    assert emb.map_score(graph) == pytest.approx((0.25 + 0.25 + 1 + 0.25) / 4)
    assert emb.map_score(graph, sample=4, seed=3) == emb.map_score(graph)
    with pytest.raises(ValueError, match="sample"):
        emb.map_score(graph, sample=0)
    with pytest.raises(ValueError, match="neither"):
        emb.map_score(nx.Graph([("p1", "x")]))
    with pytest.raises(ValueError, match="no edges"):
        emb.map_score(nx.empty_graph(["p1", "p2"]))


def test_json_is_written_whole_with_decimal_strings(small, tmp_path):
    path = tmp_path / "out.json"
    emb = small.to_hyperbolic(80.0)
    write_hyperbolic_json(emb, path)
    document = json.loads(path.read_text(), parse_constant=pytest.fail)
    assert document["tau"] == 80.0 and document["root"] == emb.root
    assert document["vertices"] == emb.vertices
    assert document["bits"] == emb.bits_needed()
    rows = document["coordinates"]
    assert len(rows) == 9 and all(isinstance(x, str) for row in rows for x in row)
    with mpmath.workprec(document["bits"] + 64):
        z = [mpmath.mpc(*(mpmath.mpf(x) for x in row)) for row in rows]
        assert float(disk_distance(z[0], z[4])) == pytest.approx(emb.distance(0, 4), abs=1e-6)
    assert os.listdir(tmp_path) == ["out.json"]


def test_the_embedding_reports_its_parameters(small):
    emb = small.to_hyperbolic(4.0, root=7)
    assert isinstance(emb, HyperbolicEmbedding)
    assert (emb.tau, emb.root, emb.n_points, emb.height) == (4.0, 7, 6, 3.25)
    assert "tau=4.0" in repr(emb)


def test_native_type_stub_matches_the_module():
    import ast
    from importlib import resources

    from kelvaran import _core

    stub = ast.parse((resources.files("kelvaran") / "_core.pyi").read_text())
    top = {n.name for n in stub.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert top == {name for name in dir(_core) if not name.startswith("_")}
    form = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "HyperbolicForm")
    members = {n.name for n in form.body if isinstance(n, ast.FunctionDef)}
    assert members == {name for name in vars(_core.HyperbolicForm) if not name.startswith("_")}
