import re

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path
from scipy.spatial.distance import squareform

import __kelvaran_embedding as ke
from kelvaran_helpers import graph_from_edges

INF = float("inf")


@pytest.mark.parametrize(
    "edges, n, expected",
    [
        ([], 0, []),
        ([], 1, []),
        ([(0, 1)], None, [1.0]),
        ([], 2, [INF]),
        ([(0, 1), (1, 2), (2, 3)], None, [1, 2, 3, 1, 2, 1]),
        ([(0, 1)], 3, [1, INF, INF]),
        ([(0, 1), (1, 2), (2, 3), (3, 0)], None, [1, 2, 1, 1, 2, 1]),
    ],
    ids=["empty", "one_vertex", "edge", "no_edge", "path", "partial", "cycle"],
)
def test_known_metrics(edges, n, expected):
    out = ke.graph_metric(graph_from_edges(edges, n))
    assert out.dtype == np.float64 and out.ndim == 1 and out.flags.c_contiguous
    assert out.tolist() == expected


def test_each_call_returns_a_new_array(path4):
    first = ke.graph_metric(path4)
    first[:] = -1
    second = ke.graph_metric(path4)
    assert second.tolist() == [1, 2, 3, 1, 2, 1]
    assert not np.shares_memory(first, second)


def test_agrees_with_scipy_on_random_graphs():
    rng = np.random.default_rng(5)
    for n, p in [(120, 0.02), (80, 0.3), (150, 0.005)]:
        upper = np.triu(rng.random((n, n)) < p, 1)
        edges = list(zip(*np.nonzero(upper)))
        g = graph_from_edges([(int(u), int(v)) for u, v in edges], n)
        expected = shortest_path(csr_matrix(upper | upper.T), unweighted=True, directed=False)
        np.testing.assert_array_equal(ke.graph_metric(g), squareform(expected, checks=False))


def test_out_of_range_id_is_value_error():
    with pytest.raises(ValueError, match="^index out of bounds$"):
        ke.graph_metric(graph_from_edges([(0, 5)]))


def test_too_many_vertices_is_value_error_without_allocating():
    g = ke.Graph()
    for v in range(0, 32770, 2):
        g.add_edge(v, v + 1)
    with pytest.raises(ValueError, match=re.escape("vector too long")):
        ke.graph_metric(g)


@pytest.mark.parametrize("arg", [None, 3, [[0, 1]]], ids=["none", "int", "list"])
def test_non_graph_is_type_error(arg):
    with pytest.raises(TypeError):
        ke.graph_metric(arg)


def test_graph_is_positional_only(path4):
    with pytest.raises(TypeError):
        ke.graph_metric(arg0=path4)
