"""Every kind of bad input gets its specified answer: a result, or the named exception."""

import math
import re
import threading

import numpy as np
import pytest
from scipy.spatial.distance import squareform

import __kelvaran_embedding as ke
from kelvaran_helpers import assert_is_tree, graph_from_edges, random_tree_metric, tree_path_lengths

SIZE = re.escape("array must be size N*(N-1)/2")
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


@pytest.mark.parametrize(
    "metric, n, error, text",
    [
        ([1.0], 1, ValueError, SIZE),
        ([1.0], 0, ValueError, SIZE),
        ([1.0], -1, ValueError, SIZE),
        (np.ones(3), I32_MAX, ValueError, SIZE),
        (np.ones(3), I32_MIN, ValueError, SIZE),
        (np.zeros((4, 4)), 4, ValueError, SIZE),  # square matrix where condensed is expected
        (None, 3, ValueError, SIZE),  # numpy makes None a single NaN
        (np.array(["a", "b", "c"], dtype=object), 3, TypeError, "incompatible function arguments"),
        ("abc", 3, TypeError, "incompatible function arguments"),
        ([[1.0, 2.0], [3.0]], 3, TypeError, "incompatible function arguments"),
        (np.ones(3), 2**31, TypeError, "incompatible function arguments"),
        (np.ones(3), 3.0, TypeError, "incompatible function arguments"),
    ],
    ids=[
        "N1",
        "N0",
        "N-1",
        "N_int32_max",
        "N_int32_min",
        "square",
        "none_N3",
        "object_str",
        "str",
        "ragged",
        "N_over_int32",
        "N_float",
    ],
)
def test_refused_treerep_input(metric, n, error, text):
    with pytest.raises(error, match=text):
        ke.treerep(metric, n)


def test_working_matrix_limit_is_refused_without_allocating():
    n = 16385
    metric = np.zeros(n * (n - 1) // 2)  # untouched zero pages: no resident memory
    with pytest.raises(ValueError, match="^vector too long$"):
        ke.treerep(metric, n)


REFERENCE = [2.0, 1.0, 1.0]  # point 2 between 0 and 1: always {(0, 2): 1.0, (1, 2): 1.0}


@pytest.mark.parametrize(
    "metric",
    [
        np.array([2.0, 9.0, 1.0, 9.0, 1.0, 9.0])[::2],  # not contiguous
        np.array(REFERENCE, dtype=np.float32),
        np.array([2, 1, 1], dtype=np.int64),
        np.array(REFERENCE, dtype=object),
        np.array(["2", "1", "1"]),  # numpy parses digit strings
        np.array([[2.0], [1.0], [1.0]]),  # only the element count matters
        (2, 1, 1.0),
    ],
    ids=["strided", "float32", "int64", "object_float", "digit_strings", "column", "tuple"],
)
def test_convertible_arrays_give_the_float64_result(metric):
    assert ke.treerep(metric, 3) == {(0, 2): 1.0, (1, 2): 1.0}


def test_booleans_become_zero_and_one():
    # d(0,1) = 1, d(0,2) = 0, d(1,2) = 1: point 2 coincides with 0
    tree = ke.treerep(np.array([True, False, True]), 3)
    assert sorted(tree.values()) == [0.0, 1.0] and len(tree) == 2


@pytest.mark.parametrize("tol", [0.0, -1.0, math.nan], ids=["zero", "negative", "nan"])
def test_tolerance_off_means_no_merge(tol):
    assert ke.treerep(REFERENCE, 3, tol) == {(0, 3): 1.0, (1, 3): 1.0, (2, 3): 0.0}


@pytest.mark.parametrize("bad", [math.nan, math.inf], ids=["nan", "inf"])
def test_non_finite_distances_end_with_ordered_keys(bad):
    rng = np.random.default_rng(3)
    metric = rng.uniform(1, 2, 45 * 44 // 2)
    metric[rng.choice(metric.size, 40, replace=False)] = bad
    tree = ke.treerep(metric, 45)
    keys = list(tree)
    assert keys == sorted(keys) and all(u < v < 90 for u, v in keys)


@pytest.mark.parametrize(
    "edges",
    [[(0, 5)], [(0, -1)], [(0, I32_MAX)], [(I32_MIN, 0)], [(1, 2), (2, 3)]],
    ids=["beyond_n", "negative", "int32_max", "int32_min", "not_from_zero"],
)
def test_graph_ids_outside_the_range(edges):
    g = graph_from_edges(edges)
    for fn in (ke.graph_metric, ke.treerep_graph):
        with pytest.raises(ValueError, match="^index out of bounds$"):
            fn(g)


def test_graph_beyond_the_cell_limit():
    g = ke.Graph()
    for v in range(1, 32769):
        g.add_edge(0, v)
    for fn in (ke.graph_metric, ke.treerep_graph):
        with pytest.raises(ValueError, match="^vector too long$"):
            fn(g)


def test_concurrent_python_threads_all_get_correct_trees():
    rng = np.random.default_rng(9)
    inputs = [(random_tree_metric(int(n), rng), int(n)) for n in rng.integers(50, 400, 8)]
    path = graph_from_edges([(v, v + 1) for v in range(60)])
    results = {}

    def work(k):
        metric, n = inputs[k]
        results[("metric", k)] = (ke.treerep(metric, n), metric, n)
        results[("graph", k)] = ke.treerep_graph(path)
        results[("distances", k)] = ke.graph_metric(path)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected_path = squareform(np.abs(np.subtract.outer(np.arange(61.0), np.arange(61.0))))
    for k in range(len(inputs)):
        tree, metric, n = results[("metric", k)]
        assert_is_tree(tree, n)
        np.testing.assert_allclose(
            squareform(tree_path_lengths(tree, n), checks=False), metric, atol=1e-9
        )
        assert results[("graph", k)] == {(v, v + 1): 1.0 for v in range(60)}
        np.testing.assert_array_equal(results[("distances", k)], expected_path)


# Each view holds the values of BASE (a 40-point metric); the call on it must give exactly the
# tree of the float64 C-contiguous copy, made in another fresh process at the same point of the
# random sequence.
_CONVERSIONS = """
import json, sys, tempfile
import numpy as np
import __kelvaran_embedding as ke
from golden_calls import tree_metric
base = np.array(tree_metric(60, 40, 21))
n = 40
cells = base.size
mm = np.memmap(tempfile.NamedTemporaryFile(delete=False).name, dtype=np.float64, mode="w+",
               shape=cells)
mm[:] = base
readonly = base.copy()
readonly.flags.writeable = False
padded = np.zeros((cells, 3))
padded[:, 1] = base
views = {
    "float32": base.astype(np.float32), "int64": np.rint(base * 8).astype(np.int64),
    "bool": base > 3, "big_endian": base.astype(">f8"),
    "fortran": np.asfortranarray(base.reshape(15, 52)), "strided": padded[:, 1],
    "reversed": base[::-1].copy()[::-1], "readonly": readonly, "memmap": mm,
    "list": base.tolist(), "two_d": base.reshape(1, -1),
}
copy = sys.argv[1] == "copy"
out = {}
for name, view in views.items():
    arg = np.ascontiguousarray(np.asarray(view, dtype=np.float64)) if copy else view
    tree = ke.treerep(arg, n, 0.1)
    out[name] = sorted([u, v, w.hex()] for (u, v), w in tree.items())
out["zero_d"] = sorted([u, v, w.hex()] for (u, v), w in ke.treerep(
    np.float64(2.5) if not copy else np.array([2.5]), 2).items())
print(json.dumps(out))
"""


def test_array_conversions_give_the_tree_of_the_float64_copy():
    import json
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    )

    def run(mode):
        done = subprocess.run(
            [sys.executable, "-c", _CONVERSIONS, mode],
            capture_output=True,
            text=True,
            env=env,
            check=False,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    views, copies = run("view"), run("copy")
    assert views.keys() == copies.keys()
    for name in views:
        assert views[name] == copies[name], name
    assert views["zero_d"] == [[0, 1, (2.5).hex()]]


def test_graph_metric_result_is_a_plain_owned_array():
    out = ke.graph_metric(graph_from_edges([(0, 1), (1, 2), (2, 3)]))
    assert out.dtype == np.float64 and out.itemsize == 8 and out.strides == (8,)
    assert out.flags.owndata and out.flags.writeable and out.flags.c_contiguous
    out[0] = 7.0
    assert out.tolist() == [7.0, 2.0, 3.0, 1.0, 2.0, 1.0]


def test_graph_too_large_for_the_working_matrix_is_refused_before_its_metric():
    # 16,385 vertices: the metric alone would take seconds and 1 GB; the refusal comes first.
    g = graph_from_edges([(v, v + 1) for v in range(16384)])
    with pytest.raises(ValueError, match="^vector too long$"):
        ke.treerep_graph(g)
    assert len(g.adj_list()) == 16385
