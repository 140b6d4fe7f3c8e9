import subprocess
import sys

import pytest

import __kelvaran_embedding as ke


def graph_from_edges(edges, n=None):
    """A module Graph with the given edges; with n, vertices 0..n-1 exist even when isolated."""
    g = ke.Graph()
    for u, v in edges:
        g.add_edge(u, v)
    if n is not None:
        for v in range(n):
            # an isolated vertex appears when its only edge is cut again
            if v not in g.adj_list():
                g.add_edge(v, n + 1000)
                g.remove_edge(v, n + 1000)
                g.remove_vertex(n + 1000)
    return g


def run_fresh(code):
    """Runs `code` in a new interpreter and returns what it printed."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def path4():
    return graph_from_edges([(0, 1), (1, 2), (2, 3)])
