"""`embed`: validation, tolerance, seeded trials on threads, and the pick of the best tree."""

import math
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

import __kelvaran_embedding as ke

from . import _core
from ._base import (DEFAULT_PAIRS, available_cores, distortion_summary, reported_score,
                    sample_pairs, trial_score)
from ._checks import check_jobs, check_mode, check_refine, check_seed, check_tol, check_trials
from ._input import (DENSE_LIMIT, DEFAULT_REL_TOL, SAFE_EXPONENT, Prepared, check_labels,
                     graph_csr, pair_distances, prepare, prepare_points, resolve_tol, safe_scale,
                     zero_star)
from .tree import Tree

#: The seed of the module's shared engine: runs that only the seeded construction can serve
#: start from it when no seed is given, so that a fresh process repeats its trees.
SHARED_ENGINE_SEED = 1


def _progress(done: int, total: int) -> None:
    stream = sys.stderr
    width = 30
    filled = width * done // total
    stream.write(f"\rkelvaran: trial {done}/{total} [{'#' * filled}{'.' * (width - filled)}]")
    if done == total:
        stream.write("\n")
    stream.flush()


def trial_seeds(seed: int, trials: int) -> List[int]:
    """The seeds of `trials` runs: `seed` itself for one, else one spawned child each."""
    if trials == 1:
        return [seed]
    children = np.random.SeedSequence(seed).spawn(trials)
    return [int(child.generate_state(1)[0]) for child in children]


def embed(data: Any, *, tol: Optional[float] = None, labels: Optional[Sequence[Any]] = None,
          trials: int = 1, seed: Optional[int] = None, n_jobs: int = 1,
          refine: Any = False, distances: str = "auto") -> Tree:
    """Embeds `data` as a weighted tree and returns a `Tree`.

    data: a condensed distance array (scipy pdist layout, N*(N-1)/2 values, N >= 2); a square
        symmetric distance matrix with a zero diagonal; a scikit-bio, pandas or Biopython
        distance matrix (labels from the object); a networkx graph (nodes numbered in
        `G.nodes` order, their names kept as labels; a `weight` attribute gives edge lengths,
        else every edge has length 1); or a `__kelvaran_embedding.Graph` over vertices 0..n-1.
        Distances must be finite and non-negative, graphs undirected and connected.
    tol: the construction's absolute tolerance, > 0. None means 0.1 for unweighted graphs and
        DEFAULT_REL_TOL times the largest distance for distance data, so that scaling the data
        scales the tree and leaves its shape alone.
    labels: names of the points, one each and distinct; default from the data, else 0..N-1.
    trials: how many runs to make; the tree with the least average relative distortion is
        kept (the earliest on ties), and `Tree.trial` and `Tree.score` say which and how good.
    seed: None continues the module's shared random sequence, as `__kelvaran_embedding` does;
        an int in [0, 2**32) seeds one run's own engine, so the same call gives the same tree
        in any process, whatever ran before. With trials = k, trial i is seeded with
        `numpy.random.SeedSequence(seed).spawn(k)[i].generate_state(1)[0]`.
    n_jobs: threads for the trials (-1: every core). Trials run with the interpreter lock
        released; the chosen tree never depends on n_jobs. With n_jobs > 1 and no seed, the
        runs are seeded as if seed were 1, the shared engine's own start.
    refine: False; "ols" or "relative" to refit every trial's edge lengths to the data by
        non-negative least squares over all point pairs (see `Tree.refit`), trials being
        scored after the fit; True for the measured better default, "ols".

    distances: "dense" runs on the whole distance matrix (at most 16,384 points: its working
        matrix holds 2N vertices); "on_demand" computes distances when the construction reads
        them (graphs by breadth-first search, arrays read in place) and stores only what it
        writes, so memory grows with N times the tree's depth and size is limited by memory
        alone; "auto" is dense up to 16,384 points and on demand beyond. Both give the same
        tree for the same seed and tol. On demand always runs seeded (seed 1 when None); trials
        are then scored on sampled pairs (see `Tree.distortion`). Weighted graphs run dense only.

    A progress bar goes to stderr when it is a terminal and trials > 1. Raises ValueError
    naming the fault and where it is.
    """
    mode = check_mode(distances)
    prepared = prepare(data, list(labels) if labels is not None else None)
    on_demand = mode == "on_demand" or (mode == "auto" and prepared.n > DENSE_LIMIT)
    if on_demand and prepared.weighted:
        raise ValueError("weighted graphs run on dense distances only (distances='dense')")
    if not on_demand and prepared.n > DENSE_LIMIT:
        raise ValueError(f"dense distances stop at {DENSE_LIMIT} points; this input has "
                         f"{prepared.n}: use distances='on_demand' or 'auto'")
    tol = resolve_tol(tol, prepared)
    trials = check_trials(trials)
    seed = check_seed(seed)
    jobs = check_jobs(n_jobs)
    criterion = check_refine(refine)
    if criterion is not None and on_demand:
        raise ValueError(f"refine needs the distances of every point pair, which the on-demand "
                         f"path never holds; refine runs on dense distances only (at most "
                         f"{DENSE_LIMIT} points, distances='dense')")

    star = zero_star(prepared)
    if star is not None:
        return Tree(star, prepared.n, prepared.labels)
    if on_demand:
        return _on_demand_trials(_stored_runner(prepared), prepared.n, prepared.labels, tol,
                                 trials, SHARED_ENGINE_SEED if seed is None else seed, jobs,
                                 pair_distances(prepared))
    if seed is None and jobs == 1:
        return _shared_engine_trials(prepared, tol, trials, criterion)
    return _seeded_trials(prepared, tol, trials, SHARED_ENGINE_SEED if seed is None else seed,
                          jobs, criterion)


def _scaled_metric(prepared: Prepared) -> Tuple[np.ndarray, float]:
    return safe_scale(prepared.condensed())


def _fitted(prepared: Prepared, pairs: np.ndarray, lengths: np.ndarray, metric: np.ndarray,
            criterion: Optional[str], threads: int) -> np.ndarray:
    if criterion is None:
        return lengths
    fitted, _, _ = _core.fit_edge_lengths(prepared.n, pairs, lengths, metric, criterion,
                                          n_threads=threads)
    return fitted


def _shared_engine_trials(prepared: Prepared, tol: float, trials: int,
                          criterion: Optional[str]) -> Tree:
    factor = 1.0
    if prepared.graph is None or criterion is not None:
        metric, factor = _scaled_metric(prepared)

    # One run after the other: each continues the shared random sequence.
    def run(trial: int) -> Tuple[Tree, Optional[Sequence[float]]]:
        if prepared.graph is not None:
            edges = ke.treerep_graph(prepared.graph, tol)
        else:
            edges = ke.treerep(metric, prepared.n, tol / factor)
        tree = Tree({key: w * factor for key, w in edges.items()}, prepared.n, prepared.labels)
        if criterion is not None:
            pairs, lengths = tree.edge_arrays()
            fitted = _fitted(prepared, pairs, lengths / factor, metric, criterion,
                             available_cores())
            tree = Tree.from_arrays(pairs, fitted * factor, prepared.n, prepared.labels)
        summary = None
        if trials > 1:
            pairs, lengths = tree.edge_arrays()
            summary = _core.tree_distortion(prepared.n, pairs, lengths, prepared.condensed(),
                                            available_cores())
        return tree, summary

    chosen, (tree, summary) = _best_trial(run, trials, workers=1)
    tree.trial = chosen
    tree.score = reported_score(summary)
    return tree


def _best_trial(run: Callable[[int], Tuple[Any, ...]], trials: int,
                workers: int) -> Tuple[int, Tuple[Any, ...]]:
    """(index, result) of the best of `trials` calls run(trial), made on `workers` threads.

    Each result ends with its distortion summary (None for a single trial). The earliest best
    trial wins, so the choice is the same for any number of threads.
    """
    show = trials > 1 and sys.stderr is not None and sys.stderr.isatty()
    results = []
    if workers == 1:
        for trial in range(trials):
            results.append(run(trial))
            if show:
                _progress(trial + 1, trials)
    else:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            for done, result in enumerate(pool.map(run, range(trials)), start=1):
                results.append(result)
                if show:
                    _progress(done, trials)
    if trials == 1:
        return 0, results[0]
    scores = [trial_score(result[-1]) for result in results]
    chosen = min(range(trials), key=lambda k: (scores[k], k))
    return chosen, results[chosen]


def _seeded_trials(prepared: Prepared, tol: float, trials: int, seed: int, jobs: int,
                   criterion: Optional[str]) -> Tree:
    metric, factor = _scaled_metric(prepared)
    seeds = trial_seeds(seed, trials)
    workers = min(jobs, trials)

    def run(trial: int) -> Tuple[np.ndarray, np.ndarray, Optional[Tuple[float, ...]]]:
        # One run alone uses the four partition workers; side by side, one thread each.
        pairs, lengths = _core.construct(metric, prepared.n, tol / factor, seeds[trial],
                                         parallel=workers == 1)
        # Side by side, each trial fits and scores on one thread; alone, on every core.
        threads = available_cores() if workers == 1 else 1
        lengths = _fitted(prepared, pairs, lengths, metric, criterion, threads)
        summary = (_core.tree_distortion(prepared.n, pairs, lengths, metric, threads)
                   if trials > 1 else None)
        return pairs, lengths, summary

    chosen, (pairs, lengths, summary) = _best_trial(run, trials, workers)
    tree = Tree.from_arrays(pairs, lengths * factor, prepared.n, prepared.labels)
    tree.trial = chosen
    # The summary was taken on the scaled data; the relative figure is scale-free.
    tree.score = reported_score(summary, factor)
    return tree


def _stored_runner(prepared: Prepared):
    """(run(tol, seed) -> (pairs, lengths, stats), factor) for the on-demand path."""
    if prepared.graph is not None:
        offsets, targets = graph_csr(prepared.graph, prepared.n)
        return (lambda tol, seed: _core.construct_graph(offsets, targets, tol, seed)), 1.0
    metric, factor = safe_scale(prepared.stored())
    return (lambda tol, seed: _core.construct_stored(metric, prepared.n, tol, seed)), factor


def _on_demand_trials(runner, n: int, labels: List[Any], tol: float, trials: int, seed: int,
                      jobs: int, sampled) -> Tree:
    run_one, factor = runner
    seeds = trial_seeds(seed, trials)
    workers = min(jobs, trials)
    # The trials are scored on one seeded sample of pairs, the same for every trial.
    u, v = sample_pairs(n, DEFAULT_PAIRS, 0) if trials > 1 else (np.empty(0), np.empty(0))
    truth = sampled(u, v) / factor if trials > 1 else np.empty(0)

    def run(trial: int):
        pairs, lengths, stats = run_one(tol / factor, seeds[trial])
        summary = None
        if trials > 1:
            summary = distortion_summary(_core.tree_pair_distances(n, pairs, lengths, u, v),
                                         truth)
        return pairs, lengths, stats, summary

    chosen, (pairs, lengths, stats, summary) = _best_trial(run, trials, workers)
    tree = Tree.from_arrays(pairs, lengths * factor, n, labels)
    tree.trial = chosen
    tree.stats = stats
    tree.score = reported_score(summary, factor)
    return tree


def points_tol(X: np.ndarray, metric: str) -> float:
    """The default tolerance of `embed_points`: DEFAULT_REL_TOL times 2 max_j d(X[0], X[j])."""
    bound = 2.0 * float(_core.distances_from(X, 0, metric).max())
    return DEFAULT_REL_TOL * (bound or 1.0)


def embed_points(X: Any, *, metric: str = "euclidean", tol: Optional[float] = None,
                 labels: Optional[Sequence[Any]] = None, trials: int = 1,
                 seed: Optional[int] = None, n_jobs: int = 1, refine: Any = False,
                 distances: str = "auto") -> Tree:
    """Embeds the points of an (N, d) array of coordinates as a weighted tree.

    metric: "euclidean", "cosine" (1 - cosine similarity; rows of zeros are refused) or
        "manhattan", computed natively between rows.
    tol: as in `embed`; None means DEFAULT_REL_TOL times 2 * max_j d(X[0], X[j]) (a bound on the
        diameter that costs one pass over the points), on both paths.
    distances: "on_demand" computes each distance when the construction reads it and stores
        only what it writes (memory grows with N times the tree's depth; 10^6 points fit);
        "dense" computes all N(N-1)/2 distances first (at most 16,384 points); "auto" is dense
        up to 16,384 points and on demand beyond. Both give the same tree for the same seed.
    seed: None runs seeded with 1, so the same call repeats its tree; trials, labels, n_jobs
        and refine as in `embed` (refine on dense distances only). On demand, trials are
        scored on sampled pairs.
    """
    mode = check_mode(distances)
    X = prepare_points(X, metric)
    n = X.shape[0]
    criterion = check_refine(refine)
    if criterion is not None and (mode == "on_demand" or n > DENSE_LIMIT):
        raise ValueError(f"refine needs the distances of every point pair, which the on-demand "
                         f"path never holds; refine runs on dense distances only (at most "
                         f"{DENSE_LIMIT} points, distances='dense')")
    if mode == "dense" and n > DENSE_LIMIT:
        raise ValueError(f"dense distances stop at {DENSE_LIMIT} points; got {n}: use "
                         f"distances='on_demand' or 'auto'")
    trials = check_trials(trials)
    seed = check_seed(seed)
    seed = SHARED_ENGINE_SEED if seed is None else seed
    jobs = check_jobs(n_jobs)
    labels = check_labels(labels, n) if labels is not None else list(range(n))
    bound = 2.0 * float(_core.distances_from(X, 0, metric).max())
    if tol is None:
        tol = DEFAULT_REL_TOL * (bound or 1.0)
    else:
        tol = check_tol(tol)
    if bound == 0.0:
        return Tree({(0, p): 0.0 for p in range(1, n)}, n, labels)
    factor = 1.0
    if metric != "cosine" and not 2.0 ** -SAFE_EXPONENT <= bound <= 2.0 ** SAFE_EXPONENT:
        factor = math.ldexp(1.0, math.frexp(bound)[1] - 1)
        X = X / factor
    if mode == "dense" or (mode == "auto" and n <= DENSE_LIMIT):
        condensed = _core.point_distances(X, metric)
        prepared = Prepared(n=n, labels=labels, metric=condensed)
        tree = _seeded_trials(prepared, tol / factor, trials, seed, jobs, criterion)
        pairs, lengths = tree.edge_arrays()
        result = Tree.from_arrays(pairs, lengths * factor, n, labels)
        result.trial, result.score = tree.trial, tree.score
        return result
    runner = (lambda t, s: _core.construct_points(X, metric, t, s)), 1.0
    tree = _on_demand_trials(runner, n, labels, tol / factor, trials, seed, jobs,
                             lambda u, v: _core.point_pair_distances(X, u, v, metric))
    if factor != 1.0:
        pairs, lengths = tree.edge_arrays()
        scaled = Tree.from_arrays(pairs, lengths * factor, n, labels)
        scaled.trial, scaled.score, scaled.stats = tree.trial, tree.score, tree.stats
        tree = scaled
    return tree
