"""`embed`: validation, tolerance, repeated trials, and the pick of the best tree."""

import math
import numbers
import sys

import __kelvaran_embedding as ke

from ._input import prepare
from .tree import Tree


def _progress(done, total, stream):
    width = 30
    filled = width * done // total
    stream.write(f"\rkelvaran: trial {done}/{total} [{'#' * filled}{'.' * (width - filled)}]")
    if done == total:
        stream.write("\n")
    stream.flush()


def _score(distortion):
    # Trees of all-zero data have no relative distortion; fall back to the additive error.
    average = distortion.average if not math.isnan(distortion.average) else 0.0
    return (average, distortion.l1)


def embed(data, tol=None, labels=None, trials=1):
    """Embeds `data` as a weighted tree and returns a `Tree`.

    data: a condensed distance array (scipy pdist layout, N*(N-1)/2 values, N >= 2); a square
        symmetric distance matrix with a zero diagonal; a networkx graph (nodes numbered in
        `G.nodes` order, their names kept as labels; edge weights are ignored, every edge has
        length 1); or a `__kelvaran_embedding.Graph` over vertices 0..n-1. Distances must be
        finite and non-negative, graphs undirected and connected.
    tol: the construction's absolute tolerance, passed through unchanged when given. None
        means 0.1 for graphs and 1e-6 times the largest distance for distance data, so that
        scaling the data scales the tree and leaves its shape alone.
    labels: names of the points, one each and distinct; default the graph's nodes, else 0..N-1.
    trials: how many times to run the construction (each run continues the shared random
        sequence); the tree with the least average relative distortion is kept. A progress
        bar goes to stderr when it is a terminal.

    Raises ValueError naming the fault and where it is.
    """
    prepared = prepare(data, labels)
    if tol is None:
        tol = prepared.default_tol()
    elif isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not math.isfinite(tol) \
            or tol < 0:
        raise ValueError(f"tol must be a finite number >= 0; got {tol!r}")
    if isinstance(trials, bool) or not isinstance(trials, numbers.Integral) or trials < 1:
        raise ValueError(f"trials must be a whole number >= 1; got {trials!r}")
    show = trials > 1 and sys.stderr is not None and sys.stderr.isatty()
    best = best_score = None
    for done in range(1, trials + 1):
        if prepared.graph is not None:
            edges = ke.treerep_graph(prepared.graph, tol)
        else:
            edges = ke.treerep(prepared.metric, prepared.n, tol)
        tree = Tree(edges, prepared.n, prepared.labels)
        if trials > 1:
            score = _score(tree.distortion(prepared))
            if best is None or score < best_score:
                best, best_score = tree, score
        else:
            best = tree
        if show:
            _progress(done, trials, sys.stderr)
    return best
