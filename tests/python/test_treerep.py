import math
import re
import threading

import numpy as np
import pytest
from scipy.spatial.distance import pdist, squareform

import __kelvaran_embedding as ke
from kelvaran_helpers import (
    assert_is_tree,
    graph_from_edges,
    point_count,
    random_tree_metric,
    run_fresh,
    tree_path_lengths,
)

SIZE_ERROR = re.escape("array must be size N*(N-1)/2")


@pytest.mark.parametrize(
    "fn, first_line",
    [
        (
            ke.treerep,
            "treerep(metric: numpy.ndarray[numpy.float64], N: int, tol: float = 0.1) "
            "-> Dict[Tuple[int, int], float]",
        ),
        (
            ke.treerep_graph,
            "treerep_graph(G: __kelvaran_embedding.Graph, tol: float = 0.1) "
            "-> Dict[Tuple[int, int], float]",
        ),
    ],
    ids=["treerep", "treerep_graph"],
)
def test_signature_lines(fn, first_line):
    assert fn.__doc__.splitlines()[0] == first_line


STAR3 = {(0, 3): 1.0, (1, 3): 1.0, (2, 3): 1.0}


@pytest.mark.parametrize(
    "metric, n, tol, expected",
    [
        ([2.0, 2.0, 2.0], 3, 0.1, STAR3),
        (np.array([[2.0, 2.0, 2.0]]), 3, 0.1, STAR3),
        ([2.0, 1.0, 1.0], 3, 0.1, {(0, 2): 1.0, (1, 2): 1.0}),
        (np.full(6, 2.0), 4, 0.1, {(p, 4): 1.0 for p in range(4)}),
        (np.full(10, 2.0), 5, 0.1, {(p, 5): 1.0 for p in range(5)}),
        # each side is exactly tol away from zero: no merge
        ([1.0, 1.0, 1.0], 3, 0.5, {(0, 3): 0.5, (1, 3): 0.5, (2, 3): 0.5}),
    ],
    ids=["equilateral", "row_matrix", "middle_point", "star4", "star5", "tol_equal"],
)
def test_small_trees_whatever_the_shuffle(metric, n, tol, expected):
    assert ke.treerep(metric, n, tol) == expected


def test_int_tol_is_a_float_tolerance():
    # tol 1 means 1.0: side x (0.5) merges the hub into x; side y then stores 0.5 into
    # W(x, y), and side z reads it back: (1 + 1 - 0.5) * 0.5 = 0.75 into W(x, z)
    result = ke.treerep([1.0, 1.0, 1.0], 3, 1)
    assert sorted(result.values()) == [0.5, 0.75]
    assert all(v < 3 for e in result for v in e)


def test_keywords_and_default_tol():
    by_keyword = ke.treerep(metric=[2.0, 1.0, 1.0], N=3, tol=0.1)
    assert by_keyword == ke.treerep([2.0, 1.0, 1.0], 3) == {(0, 2): 1.0, (1, 2): 1.0}
    g = graph_from_edges([(0, 1), (1, 2)])
    assert ke.treerep_graph(G=g, tol=0.1) == {(0, 1): 1.0, (1, 2): 1.0}


@pytest.mark.parametrize(
    "metric, n",
    [
        ([1.0], 1),
        ([1.0], 0),
        ([1.0], -1),
        (np.ones(3), 2**31 - 1),
        (np.ones(4), 3),
        (np.ones(2), 3),
        (np.ones((3, 3)), 3),
        ([], 2),
        (5.0, 3),
    ],
    ids=["N1", "N0", "negative", "huge_N", "too_many", "too_few", "square", "empty", "scalar"],
)
def test_bad_sizes_are_value_errors(metric, n):
    with pytest.raises(ValueError, match=f"^{SIZE_ERROR}$"):
        ke.treerep(metric, n)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ke.treerep_graph(None),
        lambda: ke.treerep([1.0], 2.0),
        lambda: ke.treerep(["a", "b", "c"], 3),
        lambda: ke.treerep([1.0], 2, "x"),
        lambda: ke.treerep([1.0], 2, tolerance=0.1),
        lambda: ke.treerep([1.0], 2**31),
    ],
    ids=["none_graph", "float_N", "strings", "str_tol", "unknown_keyword", "N_too_big"],
)
def test_refused_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_two_points_and_tiny_graphs():
    assert ke.treerep([3.5], 2) == {(0, 1): 3.5}
    assert ke.treerep([-3.5], 2) == {(0, 1): 0.0}
    assert math.isnan(ke.treerep([float("nan")], 2)[(0, 1)])
    assert ke.treerep_graph(ke.Graph()) == {}
    assert ke.treerep_graph(graph_from_edges([], 1)) == {}
    assert ke.treerep_graph(graph_from_edges([(0, 1)])) == {(0, 1): 1.0}
    assert ke.treerep_graph(graph_from_edges([], 2)) == {(0, 1): math.inf}


def test_two_points_draw_nothing():
    code = """
import __kelvaran_embedding as ke
ke.treerep([1.0], 2)
print(ke.treerep([1.0, 2.0, 1.5, 2.5, 1.2, 1.9], 4))
"""
    assert run_fresh(code) == run_fresh(code.replace("ke.treerep([1.0], 2)\n", ""))


def test_negative_and_nan_lengths_in_the_result():
    # x and y 4 apart, z at -1 from both: z's side is -3, far from zero, and reads as 0.0
    result = ke.treerep([4.0, -1.0, -1.0], 3, 0.1)
    assert result[(2, 3)] == 0.0
    assert sorted(result.values()) == [0.0, 2.0, 2.0]
    with_nan = ke.treerep([2.0, 2.0, float("nan")], 3, 0.1)
    assert len(with_nan) == 3 and sum(math.isnan(v) for v in with_nan.values()) == 3


def test_result_keys_ascend():
    rng = np.random.default_rng(2)
    result = ke.treerep(pdist(rng.random((200, 3))), 200, 0.001)
    keys = list(result)
    assert keys == sorted(keys)
    assert_is_tree(result, 200)


@pytest.mark.parametrize("leaves_only", [False, True], ids=["all_vertices", "leaves"])
@pytest.mark.parametrize("n", [5, 40, 300, 2000])
def test_exact_recovery_of_tree_metrics(n, leaves_only):
    for seed in range(3):
        rng = np.random.default_rng(1000 * n + seed)
        metric = random_tree_metric(n, rng, leaves_only=leaves_only)
        points = point_count(metric)
        if points < 2:
            continue
        result = ke.treerep(metric, points, 0.1)
        assert_is_tree(result, points)
        recovered = tree_path_lengths(result, points)
        np.testing.assert_allclose(squareform(recovered, checks=False), metric, rtol=0, atol=1e-9)


# Large enough that lists of 32 ids or more are partitioned at many depths, where a point at
# the hub may merge inside a parallel partition; recovery must hold whatever the timing.
@pytest.mark.parametrize("n", [500, 5000])
def test_exact_recovery_through_parallel_partitions(n):
    rng = np.random.default_rng(n)
    metric, points = random_tree_metric(n, rng), n
    full = squareform(metric)
    for _ in range(2):
        result = ke.treerep(metric, points, 0.1)
        sources = rng.choice(points, 40, replace=False)
        recovered = tree_path_lengths(result, points, sources)
        np.testing.assert_allclose(recovered, full[sources], rtol=0, atol=1e-9)


def test_graph_of_a_tree_is_recovered_exactly():
    rng = np.random.default_rng(4)
    n = 500
    edges = [(int(rng.integers(0, v)), v) for v in range(1, n)]
    result = ke.treerep_graph(graph_from_edges(edges))
    assert sorted(result) == sorted((min(e), max(e)) for e in edges)
    assert set(result.values()) == {1.0}


def test_deep_line_metric_needs_no_deep_native_stack():
    n = 3000
    positions = np.arange(n, dtype=float)[:, None]
    metric = pdist(positions)
    outcome = {}

    def run():
        try:
            outcome["tree"] = ke.treerep(metric, n)
        except BaseException as e:  # reported below
            outcome["error"] = e

    old = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(old)
    worker.join()
    assert "error" not in outcome
    recovered = tree_path_lengths(outcome["tree"], n)
    np.testing.assert_allclose(squareform(recovered, checks=False), metric, atol=1e-9)


FIRST_RUNS = """
import numpy as np
import __kelvaran_embedding as ke
from scipy.spatial.distance import pdist
metric = pdist(np.random.default_rng(8).random((60, 4)))
print(ke.treerep(metric, 60, 0.01))
print(ke.treerep(metric, 60, 0.01))
"""


def test_fresh_processes_repeat_the_same_sequence_of_trees():
    first = run_fresh(FIRST_RUNS)
    assert first == run_fresh(FIRST_RUNS)
    one, two = first.splitlines()
    assert one != two  # the shared random sequence moved on between the calls


def test_treerep_graph_equals_treerep_on_its_metric():
    setup = """
import __kelvaran_embedding as ke
g = ke.Graph()
for u, v in [(0, 1), (1, 2), (2, 3), (3, 0), (2, 4), (4, 5), (5, 6), (6, 2), (0, 7), (7, 8)]:
    g.add_edge(u, v)
"""
    via_graph = run_fresh(setup + "print(ke.treerep_graph(g, 0.3))")
    via_metric = run_fresh(setup + "print(ke.treerep(ke.graph_metric(g), 9, 0.3))")
    assert via_graph == via_metric
    assert eval(via_graph)  # a non-empty tree came back


def test_treerep_graph_alone_never_imports_numpy():
    out = run_fresh("""
import sys
import __kelvaran_embedding as ke
g = ke.Graph()
for u, v in [(0, 1), (1, 2), (2, 3)]:
    g.add_edge(u, v)
print(ke.treerep_graph(g))
print("numpy" in sys.modules)
""")
    tree, imported = out.splitlines()
    assert imported == "False"
    assert eval(tree) == {(0, 1): 1.0, (1, 2): 1.0, (2, 3): 1.0}


# Points 9, 1 and 4 hang off one internal vertex, the other seven off another: in a fresh
# process the first shuffle of ten ids ends with 4, 1, 9, so the first Steiner id, 10, is the
# vertex that joins 9, 1 and 4.
def test_first_run_of_a_process_starts_with_the_last_three_shuffled_points():
    out = run_fresh("""
import numpy as np
import __kelvaran_embedding as ke
from scipy.spatial.distance import squareform
near = {1, 4, 9}
d = np.zeros((10, 10))
for i in range(10):
    for j in range(10):
        if i != j:
            d[i, j] = 2.0 if (i in near) == (j in near) else 3.0
print(ke.treerep(squareform(d), 10))
""")
    tree = eval(out)
    assert {(1, 10), (4, 10), (9, 10)} <= set(tree)
    assert sum(10 in e for e in tree) == 4  # and one edge to the other internal vertex
