import ast
import json
import re
import sys
import types
from importlib import resources
from pathlib import Path

import networkx as nx
import numpy as np
import pytest
from scipy.spatial.distance import squareform

import __kelvaran_embedding as ke
import kelvaran
import kelvaran._embed
from kelvaran import Tree
from kelvaran_helpers import (
    CONSTRUCTION,
    LABELS,
    graph_from_edges,
    noisy_metric,
    random_tree_metric,
    run_fresh,
    tree_path_lengths,
)

NAN, INF = float("nan"), float("inf")
# kept before any test replaces the module's functions with spies
TREEREP, TREEREP_GRAPH = ke.treerep, ke.treerep_graph
PATH4 = [[0, 1, 2, 3], [1, 0, 1, 2], [2, 1, 0, 1], [3, 2, 1, 0]]


def _square(changes):
    m = np.array(PATH4, dtype=float)
    for (i, j), value in changes.items():
        m[i, j] = value
    return m


def _nx_components(k):
    g = nx.Graph()
    for c in range(k):
        g.add_edge(f"a{c}", f"b{c}")
    return g


@pytest.fixture
def no_module_calls(monkeypatch):
    """Makes any call into the native construction fail the test."""

    def refuse(*args, **kwargs):
        raise AssertionError("the native module was called on refused input")

    monkeypatch.setattr(kelvaran._embed.ke, "treerep", refuse)
    monkeypatch.setattr(kelvaran._embed.ke, "treerep_graph", refuse)


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "data, kwargs, message",
    [
        (np.array([1.0, NAN, 2.0]), {}, "between points 0 and 2 is nan"),
        (np.array([1.0, 2.0, 1.0, INF, 2.0, 1.0]), {}, "between points 1 and 2 is inf"),
        (
            np.array([1.0, 2.0, -1.0]),
            {},
            "between points 1 and 2 is -1.0; distances must be non-negative",
        ),
        (np.ones(4), {}, "4 is not such a number"),
        (np.array([]), {}, "at least 2 points"),
        (np.ones((2, 3)), {}, "square; this one is 2x3"),
        (np.zeros((1, 1)), {}, "at least 2 points"),
        (_square({(2, 3): 5.0}), {}, r"entries \(2, 3\) = 5.0 and \(3, 2\) = 1.0 differ"),
        (_square({(3, 1): 7.0}), {}, r"entries \(1, 3\) = 2.0 and \(3, 1\) = 7.0 differ"),
        (_square({(2, 2): 0.5}), {}, r"diagonal entry \(2, 2\) = 0.5 is not zero"),
        (
            _square({(1, 3): NAN, (3, 1): NAN}),
            {},
            r"entry \(1, 3\) is nan; distances must be finite",
        ),
        (
            _square({(0, 2): -2.0, (2, 0): -2.0}),
            {},
            r"entry \(0, 2\) is -2.0; distances must be non-negative",
        ),
        (np.zeros((2, 2, 2)), {}, "got 3 dimensions"),
        (["a", "b", "c"], {}, "cannot read distances from list"),
        (_nx_components(3), {}, "disconnected: 3 components"),
        (nx.DiGraph([(0, 1), (1, 2)]), {}, "directed"),
        (nx.empty_graph(1), {}, "at least 2 vertices; this one has 1"),
        (graph_from_edges([(0, 1), (2, 3)]), {}, "disconnected: 2 components"),
        (graph_from_edges([(0, 1), (1, 5)]), {}, r"numbered 0..2; 2 is missing and 5 is out"),
        (np.ones(3), {"labels": ["a", "b"]}, "got 2 labels for 3 points"),
        (np.ones(3), {"labels": ["a", "b", "a"]}, "'a' labels points 0 and 2"),
        (np.ones(3), {"tol": -0.5}, "tol must be a finite number > 0; got -0.5"),
        (np.ones(3), {"tol": NAN}, "tol must be a finite number"),
        (np.ones(3), {"trials": 0}, "trials must be a whole number >= 1; got 0"),
        (np.ones(3), {"trials": 2.5}, "trials must be a whole number"),
    ],
    ids=[
        "condensed-nan",
        "condensed-inf",
        "condensed-negative",
        "condensed-not-triangular",
        "condensed-empty",
        "square-not-square",
        "square-one-point",
        "square-asymmetric-upper",
        "square-asymmetric-lower",
        "square-diagonal",
        "square-nan",
        "square-negative",
        "three-dimensional",
        "not-numbers",
        "networkx-disconnected",
        "networkx-directed",
        "networkx-one-node",
        "module-graph-disconnected",
        "module-graph-gap-in-ids",
        "labels-count",
        "labels-duplicate",
        "tol-negative",
        "tol-nan",
        "trials-zero",
        "trials-fraction",
    ],
)
def test_refusals_name_the_fault(no_module_calls, data, kwargs, message):
    with pytest.raises(ValueError, match=message):
        kelvaran.embed(data, **kwargs)


def test_small_asymmetry_from_rounding_is_accepted():
    m = np.array(PATH4, dtype=float)
    m[0, 3] *= 1 + 1e-12
    tree = kelvaran.embed(m, **CONSTRUCTION)
    np.testing.assert_allclose(tree.distances(), squareform(np.array(PATH4, float)), rtol=1e-9)


# ---------------------------------------------------------------- inputs and labels


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d,
        lambda d: squareform(d),
        lambda d: squareform(d).tolist(),
    ],
    ids=["condensed", "square", "nested-lists"],
)
def test_distance_inputs_of_every_shape_give_the_same_points(make):
    d = random_tree_metric(12, 4, hidden=12)
    tree = kelvaran.embed(make(d), **CONSTRUCTION)
    assert tree.n_points == 12 and tree.labels == list(range(12))
    np.testing.assert_allclose(tree.distances(), d, rtol=1e-9)


def test_networkx_nodes_are_numbered_in_node_order_and_kept_as_labels():
    g = nx.Graph()
    g.add_nodes_from(["hub", ("t", 1), 7, "leaf"])
    g.add_edges_from([("hub", 7), (("t", 1), "hub"), ("leaf", 7)])
    tree = kelvaran.embed(g, **CONSTRUCTION)
    assert tree.labels == ["hub", ("t", 1), 7, "leaf"]
    expected = dict(nx.all_pairs_shortest_path_length(g))
    got = squareform(tree.distances())
    for i, a in enumerate(tree.labels):
        for j, b in enumerate(tree.labels):
            assert got[i, j] == expected[a][b]


def test_module_graph_and_caller_labels():
    g = graph_from_edges([(0, 1), (1, 2), (1, 3)])
    tree = kelvaran.embed(g, labels=["a", "b", "c", "d"], **CONSTRUCTION)
    assert tree.labels == ["a", "b", "c", "d"]
    np.testing.assert_array_equal(tree.distances(), ke.graph_metric(g))


# ---------------------------------------------------------------- tolerance


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e6], ids=["milli", "unit", "mega"])
@pytest.mark.parametrize("n", [6, 40], ids=["n6", "n40"])
def test_random_tree_metrics_are_recovered_exactly_at_any_scale(n, scale):
    for seed in range(3):
        d = random_tree_metric(n, seed, hidden=n, scale=scale)
        tree = kelvaran.embed(d, **CONSTRUCTION)
        np.testing.assert_allclose(tree.distances(), d, rtol=1e-9)
        assert tree.distortion(d).maximum < 1e-9


@pytest.mark.parametrize(
    "data, tol, expected",
    [
        (np.array([2.0, 4.0, 3.0]), None, 4e-10),
        (np.array([2.0, 4.0, 3.0]) * 1e9, None, 4e-1),
        (np.array([2.0, 4.0, 3.0]), 0.25, 0.25),
        (graph_from_edges([(0, 1), (1, 2)]), None, 0.1),
        (graph_from_edges([(0, 1), (1, 2)]), 0.7, 0.7),
    ],
    ids=["relative", "relative-large", "explicit", "graph-default", "graph-explicit"],
)
def test_tolerance_reaching_the_module(monkeypatch, data, tol, expected):
    seen = []
    monkeypatch.setattr(
        kelvaran._embed.ke, "treerep", lambda m, n, t: seen.append(t) or TREEREP(m, n, t)
    )
    monkeypatch.setattr(
        kelvaran._embed.ke, "treerep_graph", lambda g, t: seen.append(t) or TREEREP_GRAPH(g, t)
    )
    kelvaran.embed(data, tol=tol, **CONSTRUCTION)
    assert seen == [pytest.approx(expected, rel=1e-12)]


def test_scaled_data_gives_the_same_shape_with_scaled_lengths():
    code = """
import json, numpy as np, kelvaran
from scipy.spatial.distance import pdist
d = pdist(np.random.default_rng(11).random((45, 3))) * {c}
tree = kelvaran.embed(d, topology="divisive", refine=False)
print(json.dumps([[u, v, w] for (u, v), w in tree.edges.items()]))
"""
    base = json.loads(run_fresh(code.format(c=1.0)))
    scaled = json.loads(run_fresh(code.format(c=1000.0)))
    assert [e[:2] for e in base] == [e[:2] for e in scaled]
    np.testing.assert_allclose(
        [e[2] * 1000.0 for e in base], [e[2] for e in scaled], rtol=1e-9, atol=1e-9
    )


# ---------------------------------------------------------------- trials


def test_trials_keep_the_least_distorted_tree(monkeypatch):
    made = []

    def spy(m, n, t):
        edges = TREEREP(m, n, t)
        made.append(edges)
        return edges

    monkeypatch.setattr(kelvaran._embed.ke, "treerep", spy)
    d = noisy_metric(40, seed=2)
    tree = kelvaran.embed(d, trials=6, **CONSTRUCTION)
    assert len(made) == 6
    averages = [Tree(e, 40).distortion(d).average for e in made]
    assert len(set(averages)) > 1, "trials should differ for the pick to matter"
    assert tree.distortion(d).average == min(averages)
    assert tree.edges in made


class _Terminal:
    def __init__(self, tty):
        self.tty, self.text = tty, []

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text.append(text)

    def flush(self):
        pass


@pytest.mark.parametrize(
    "tty, trials, shown",
    [(True, 3, True), (False, 3, False), (True, 1, False)],
    ids=["terminal", "not-terminal", "single-trial"],
)
def test_progress_bar_only_on_a_terminal(monkeypatch, tty, trials, shown):
    stream = _Terminal(tty)
    monkeypatch.setattr(sys, "stderr", stream)
    kelvaran.embed(noisy_metric(8, seed=1), trials=trials, **CONSTRUCTION)
    text = "".join(stream.text)
    assert ("trial 3/3" in text) == shown
    assert shown or text == ""


# ---------------------------------------------------------------- tree path lengths and distortion


@pytest.mark.parametrize("n", [2, 3, 17, 60], ids=lambda n: f"n{n}")
def test_distances_agree_with_scipy_shortest_paths(n):
    tree = kelvaran.embed(noisy_metric(n, seed=n), **CONSTRUCTION)
    expected = squareform(tree_path_lengths(tree.edges, tree.n_points), checks=False)
    np.testing.assert_allclose(tree.distances(), expected, rtol=1e-12, atol=1e-12)


def test_distances_of_a_path_longer_than_the_recursion_limit():
    n = 1200
    tree = Tree({(i, i + 1): 1.0 for i in range(n - 1)}, n)
    i, j = np.triu_indices(n, 1)
    np.testing.assert_array_equal(tree.distances(), (j - i).astype(float))


@pytest.mark.parametrize(
    "data, expected",
    [
        ([1.0, 2.0, 1.0], (0.0, 0.0, 0.0, 0.0)),
        ([1.0, 4.0, 1.0], (0.5 / 3, 0.5, 2 / 3, 2.0)),
        ([2.0, 2.0, 1.0], (0.5 / 3, 0.5, 1 / 3, 1.0)),
        ([0.0, 2.0, 1.0], (0.0, 0.0, 1 / 3, 1.0)),
        ([0.0, 0.0, 0.0], (NAN, NAN, 4 / 3, 2.0)),
    ],
    ids=["exact", "one-pair-stretched", "one-pair-shrunk", "zero-distance-pair", "all-zero"],
)
def test_distortion_of_a_path_of_three(data, expected):
    tree = Tree({(0, 1): 1.0, (1, 2): 1.0}, 3)
    got = tree.distortion(np.array(data))
    assert got._fields == ("average", "maximum", "l1", "linf")
    assert got == pytest.approx(expected, nan_ok=True)


def test_distortion_refuses_data_of_another_size():
    tree = Tree({(0, 1): 1.0, (1, 2): 1.0}, 3)
    with pytest.raises(ValueError, match="data has 4 points, the tree 3"):
        tree.distortion(squareform(np.array(PATH4, float)))


def test_tree_refuses_edges_that_leave_a_point_out():
    with pytest.raises(ValueError, match="leaves out point 2"):
        Tree({(0, 1): 1.0}, 3)


# ---------------------------------------------------------------- conversions


@pytest.fixture(scope="module")
def labelled_tree():
    return kelvaran.embed(noisy_metric(len(LABELS), seed=9), labels=LABELS, **CONSTRUCTION)


def test_networkx_conversion_carries_kinds_labels_and_weights(labelled_tree):
    tree = labelled_tree
    g = tree.to_networkx()
    assert nx.is_tree(g)
    assert {v: (d["kind"], d["label"]) for v, d in g.nodes(data=True)} == {
        **{p: ("point", LABELS[p]) for p in range(tree.n_points)},
        **{s: ("steiner", None) for s in tree.steiner},
    }
    assert {tuple(sorted(e)): w for *e, w in g.edges(data="weight")} == tree.edges


def test_edge_list_and_json_hold_the_whole_tree(labelled_tree):
    tree = labelled_tree
    assert {(u, v): w for u, v, w in tree.to_edge_list()} == tree.edges
    doc = json.loads(tree.to_json())
    assert doc["n_points"] == tree.n_points and doc["labels"] == LABELS
    assert (
        doc["steiner"]
        == tree.steiner
        == sorted(set(v for e in tree.edges for v in e) - set(range(10)))
    )
    again = Tree({(u, v): w for u, v, w in doc["edges"]}, doc["n_points"], doc["labels"])
    assert again.edges == tree.edges


# ---------------------------------------------------------------- plotting


def test_plot_without_a_path_returns_a_pyplot_figure():
    plt = pytest.importorskip("matplotlib.pyplot")
    fig = kelvaran.embed(noisy_metric(5, seed=1), **CONSTRUCTION).plot()
    try:
        assert fig in [plt.figure(k) for k in plt.get_fignums()]
    finally:
        plt.close(fig)


# ---------------------------------------------------------------- package surface


def test_public_names_exist_and_are_listed():
    public = {
        name
        for name, value in vars(kelvaran).items()
        if not name.startswith("_") and not isinstance(value, types.ModuleType)
    }
    assert set(kelvaran.__all__) == public | {"__version__"}
    for name in kelvaran.__all__:
        assert getattr(kelvaran, name) is not None


def test_optional_dependencies_load_only_when_needed():
    out = run_fresh(
        "import sys, kelvaran; print(sorted(m for m in ('networkx', 'matplotlib', 'dask', "
        "'distributed') if m in sys.modules))"
    )
    assert out.strip() == "[]"


def _package_imports():
    """Each module of the package to the modules of the package it imports, at any level."""
    folder = resources.files("kelvaran")
    sources = {Path(str(f)).stem for f in folder.iterdir() if str(f).endswith(".py")}
    # The native module, known by its stub, imports nothing of the package.
    modules = sources | {Path(str(f)).stem for f in folder.iterdir() if str(f).endswith(".pyi")}
    edges = {}
    for name in sources:
        tree = ast.parse((folder / f"{name}.py").read_text())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                targets = [node.module] if node.module else [a.name for a in node.names]
                found.update(t if t in modules else "__init__" for t in targets)
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("kelvaran"):
                found.add(node.module.partition(".")[2] or "__init__")
        edges[name] = found - {name}
    return edges


def test_no_module_of_the_package_imports_one_that_imports_it_back():
    edges = _package_imports()
    assert {"tree", "_embed", "hyperbolic"} <= edges.keys()
    state = {}

    def visit(module, path):
        state[module] = "open"
        for target in sorted(edges.get(module, ())):
            assert state.get(target) != "open", " -> ".join(path + [target])
            if target not in state:
                visit(target, path + [target])
        state[module] = "done"

    for module in sorted(edges):
        if module not in state:
            visit(module, [module])


@pytest.mark.parametrize(
    "module, extra, call",
    [
        ("networkx", "graphs", lambda t: t.to_networkx()),
        ("matplotlib", "plot", lambda t: t.plot()),
    ],
    ids=["networkx", "matplotlib"],
)
def test_missing_optional_dependency_says_how_to_install_it(monkeypatch, module, extra, call):
    monkeypatch.setitem(sys.modules, module, None)
    tree = Tree({(0, 1): 1.0}, 2)
    with pytest.raises(ImportError, match=re.escape(f'pip install "kelvaran[{extra}]"')):
        call(tree)


def test_type_information_is_installed_and_matches_the_module():
    assert (resources.files("kelvaran") / "py.typed").is_file()
    stub = Path(ke.__file__).with_name("__kelvaran_embedding.pyi")
    tree = ast.parse(stub.read_text())
    top = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert top == {name for name in dir(ke) if not name.startswith("_")}
    graph = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Graph")
    methods = {n.name for n in graph.body if isinstance(n, ast.FunctionDef)} - {"__init__"}
    assert methods == {name for name in vars(ke.Graph) if not name.startswith("_")}
