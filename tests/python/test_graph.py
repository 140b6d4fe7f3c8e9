import numpy as np
import pytest

import __kelvaran_embedding as ke
from kelvaran_helpers import graph_from_edges


def test_version():
    assert ke.__version__ == "dev"


@pytest.mark.parametrize(
    "callable_, first_line",
    [
        (ke.Graph.__init__, "__init__(self: __kelvaran_embedding.Graph) -> None"),
        (
            ke.Graph.add_edge,
            "add_edge(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None",
        ),
        (ke.Graph.adj_list, "adj_list(self: __kelvaran_embedding.Graph) -> Dict[int, List[int]]"),
        (
            ke.Graph.remove_edge,
            "remove_edge(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None",
        ),
        (
            ke.Graph.retract,
            "retract(self: __kelvaran_embedding.Graph, arg0: int, arg1: int) -> None",
        ),
        (
            ke.Graph.remove_vertex,
            "remove_vertex(self: __kelvaran_embedding.Graph, arg0: int) -> None",
        ),
        (
            ke.graph_metric,
            "graph_metric(arg0: __kelvaran_embedding.Graph) -> numpy.ndarray[numpy.float64]",
        ),
    ],
    ids=lambda x: x if isinstance(x, str) and "(" not in x else None,
)
def test_signature_lines(callable_, first_line):
    assert callable_.__doc__.splitlines()[0] == first_line


def test_module_registers_exactly_its_names():
    public = {name for name in dir(ke) if not name.startswith("__") or name == "__version__"}
    assert public >= {"Graph", "graph_metric", "__version__"}
    assert {name for name in vars(ke.Graph) if not name.startswith("_")} == {
        "add_edge",
        "adj_list",
        "remove_edge",
        "retract",
        "remove_vertex",
    }


def test_new_graph_is_empty_and_takes_no_arguments():
    assert ke.Graph().adj_list() == {}
    with pytest.raises(TypeError):
        ke.Graph(1)


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.add_edge(1.0, 2),
        lambda g: g.add_edge(1, np.float64(2.0)),
        lambda g: g.add_edge(2**31, 1),
        lambda g: g.add_edge(-(2**31) - 1, 1),
        lambda g: g.add_edge("1", 2),
        lambda g: g.add_edge(None, 2),
        lambda g: g.add_edge(arg0=1, arg1=2),
        lambda g: g.remove_vertex(v=1),
        lambda g: g.retract(1),
        lambda g: ke.Graph.add_edge(None, 1, 2),
        lambda g: ke.Graph.adj_list(None),
    ],
    ids=[
        "float",
        "numpy_float",
        "too_big",
        "too_small",
        "str",
        "none",
        "keywords",
        "keyword_vertex",
        "missing_arg",
        "none_self",
        "none_self_read",
    ],
)
def test_refused_arguments_raise_type_error_and_change_nothing(call):
    g = graph_from_edges([(0, 1)])
    with pytest.raises(TypeError):
        call(g)
    assert g.adj_list() == {0: [1], 1: [0]}


def test_accepted_int_forms():
    g = ke.Graph()
    g.add_edge(True, 3)
    g.add_edge(np.int64(3), np.int32(-2))
    g.add_edge(2**31 - 1, -(2**31))
    assert g.adj_list() == {
        -(2**31): [2**31 - 1],
        -2: [3],
        1: [3],
        3: [-2, 1],
        2**31 - 1: [-(2**31)],
    }


def test_adj_list_is_sorted_and_detached():
    g = graph_from_edges([(5, 3), (5, 1), (5, 2), (-1, 5)])
    adj = g.adj_list()
    assert list(adj) == [-1, 1, 2, 3, 5]
    assert adj[5] == [-1, 1, 2, 3]
    adj[5].append(99)
    adj[42] = []
    assert g.adj_list()[5] == [-1, 1, 2, 3]
    assert 42 not in g.adj_list()


def test_edit_operations():
    g = graph_from_edges([(1, 2), (2, 3), (2, 4), (1, 3)])
    g.retract(1, 2)
    assert g.adj_list() == {1: [3, 4], 3: [1], 4: [1]}
    g.retract(7, 1)
    assert g.adj_list() == {3: [7], 4: [7], 7: [3, 4]}
    g.remove_edge(3, 7)
    assert g.adj_list() == {3: [], 4: [7], 7: [4]}
    g.retract(4, 3)  # isolated: nothing happens
    g.retract(4, 4)  # same vertex: nothing happens
    assert g.adj_list() == {3: [], 4: [7], 7: [4]}
    g.remove_vertex(7)
    g.remove_vertex(100)
    assert g.adj_list() == {3: [], 4: []}


def test_subclass_instances_are_graphs():
    class Named(ke.Graph):
        pass

    g = Named()
    g.add_edge(0, 1)
    assert ke.graph_metric(g).tolist() == [1.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.adj_list(),
        lambda g: g.add_edge(1, 2),
        lambda g: g.remove_vertex(1),
        lambda g: ke.graph_metric(g),
        lambda g: ke.treerep_graph(g),
    ],
    ids=["adj_list", "add_edge", "remove_vertex", "graph_metric", "treerep_graph"],
)
def test_graph_whose_init_never_ran_is_refused(call):
    bare = ke.Graph.__new__(ke.Graph)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(bare)
    # __init__ still makes it a working graph
    bare.__init__()
    bare.add_edge(0, 1)
    assert bare.adj_list() == {0: [1], 1: [0]}
