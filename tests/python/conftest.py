import pytest

from kelvaran_helpers import graph_from_edges


@pytest.fixture
def path4():
    return graph_from_edges([(0, 1), (1, 2), (2, 3)])
