"""The edge-length fit on sampled point pairs, which follows a tree where every pair's distance
would not fit in memory, and the native distance sources that give those pairs' distances."""

from typing import Callable, Optional, Tuple

import numpy as np

from . import _core
from ._input import Prepared, graph_csr, graph_pair_source, safe_scale

#: Distances of pairs (i, j) on n_threads, in the units the fit runs in.
PairSource = Callable[[np.ndarray, np.ndarray, int], np.ndarray]

#: The sampler's partners per point when none is asked for (its measured default).
DEFAULT_FIT_PAIRS = 32

#: Most sweeps over the sampled pairs a fit may spend (a relative fit as many again, from the
#: OLS fit)...
DEFAULT_FIT_PASSES = 30

#: ... and the progress below which it stops: an outer step (two sweeps) that lowers the
#: objective by less than this share. On uniform 10-D points the OLS fit then stops after 12
#: passes at 100,000 points, held-out distortion 0.1433 (0.1395 after all 30); an exact tree
#: metric keeps converging to its tolerance.
DEFAULT_FIT_PROGRESS = 0.03


def pair_keys(n: int, i: np.ndarray, j: np.ndarray) -> np.ndarray:
    """One int64 per unordered pair, equal for (i, j) and (j, i)."""
    lo, hi = np.minimum(i, j).astype(np.int64), np.maximum(i, j)
    return lo * n + hi


def point_source(X: np.ndarray, metric: str) -> PairSource:
    return lambda i, j, threads: _core.sampled_point_distances(X, i, j, metric, threads)


def prepared_source(prepared: Prepared) -> Tuple[PairSource, float]:
    """(distances of pairs divided by factor, factor) of checked data: graphs by breadth-first
    search, distance arrays read in place and scaled as the construction scales them."""
    if prepared.graph is not None:
        return graph_pair_source(*graph_csr(prepared.graph, prepared.n)), 1.0
    stored, factor = safe_scale(prepared.stored())
    n = prepared.n
    return (lambda i, j, threads: _core.sampled_array_distances(stored, n, i, j, threads)), factor


#: Pairs filtered at a time: the keys and masks of all pairs at once would cost more than the
#: pairs themselves.
_CHUNK = 1 << 20


def _without(
    n: int, i: np.ndarray, j: np.ndarray, sorted_keys: np.ndarray
) -> Tuple[np.ndarray, np.ndarray]:
    """(i, j) without the pairs whose keys are in sorted_keys, compacted in place chunk by
    chunk; unchanged when every pair would go."""
    # Only pairs whose lower end is some held pair's lower end are looked up: a mask over the
    # points is cheaper than a search per pair.
    lows = np.zeros(n, dtype=bool)
    lows[sorted_keys // n] = True
    kept = 0
    for start in range(0, i.size, _CHUNK):
        ci, cj = i[start : start + _CHUNK], j[start : start + _CHUNK]
        keep = np.ones(ci.size, dtype=bool)
        maybe = np.flatnonzero(lows[np.minimum(ci, cj)])
        if maybe.size:
            keys = pair_keys(n, ci[maybe], cj[maybe])
            at = np.minimum(np.searchsorted(sorted_keys, keys), sorted_keys.size - 1)
            keep[maybe] = sorted_keys[at] != keys
        count = int(np.count_nonzero(keep))
        i[kept : kept + count], j[kept : kept + count] = ci[keep], cj[keep]
        kept += count
    if kept == 0:
        return i, j
    return i[:kept], j[:kept]


def sampled_fit(
    n: int,
    edges: np.ndarray,
    lengths: np.ndarray,
    distances: PairSource,
    criterion: str,
    threads: int,
    per_point: Optional[int] = None,
    held_out: Optional[np.ndarray] = None,
    max_passes: int = DEFAULT_FIT_PASSES,
    min_progress: float = DEFAULT_FIT_PROGRESS,
) -> Tuple[np.ndarray, int, int]:
    """(fitted lengths, pairs fitted on, sweeps spent): the tree's lengths refitted on pairs the
    sampler draws from the tree, per_point for each point (its default when None), without the
    pairs whose keys are in `held_out`, so that a score taken on those stays unbiased (unless
    they are all it drew, as on two points); at most max_passes sweeps per criterion, stopping
    below min_progress.

    The OLS fit draws one near partner per point, the others uniform: on uniform pairs the
    sampled Hessian is close to a multiple of the all-pairs one, which the fit's model steps
    use, so it converges in fewer passes than with an eighth near (16,384 10-D points, the
    full fit's distortion over all pairs x 1.039 after 12 passes with an eighth near, 1.017
    after 8 with none), and the one near partner keeps short paths determined (10^6 points,
    held-out distortion after the 3 % stop: 0.142 with one near, 0.293 with none, 0.144 with an
    eighth). The relative fit, whose criterion short distances dominate, keeps an eighth."""
    options = {} if per_point is None else {"per_point": per_point}
    if criterion == "ols":
        options["near"] = 1
    i, j = _core.sample_pairs(n, edges, lengths, n_threads=threads, **options)
    if held_out is not None and held_out.size:
        i, j = _without(n, i, j, np.sort(held_out))
    d = distances(i, j, threads)
    passes = 0
    # the relative fit converges far faster from the OLS fit than from a construction's lengths
    for step in ("ols", "relative") if criterion == "relative" else (criterion,):
        lengths, used, _ = _core.fit_edge_lengths_on_pairs(
            n,
            edges,
            lengths,
            i,
            j,
            d,
            step,
            max_passes=max_passes,
            n_threads=threads,
            min_progress=min_progress,
        )
        passes += used
    return lengths, int(i.size), passes
