"""`embed`: validation, tolerance, seeded trials on threads, and the pick of the best tree."""

import math
import numbers
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

import __kelvaran_embedding as ke

from . import _core
from ._input import (DENSE_LIMIT, DEFAULT_REL_TOL, SAFE_EXPONENT, Prepared, check_mode,
                     check_tol, graph_csr, prepare, prepare_points, resolve_tol, safe_scale,
                     zero_star)
from .tree import FIT_CRITERIA, Tree, available_cores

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


def _score(summary: Sequence[float]) -> Tuple[float, float]:
    # Trees of all-zero data have no relative distortion; the additive error decides then.
    average = summary[0] if not math.isnan(summary[0]) else 0.0
    return (average, summary[2])


def _check_seed(seed: Any) -> Optional[int]:
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral) \
            or not 0 <= int(seed) < 2**32:
        raise ValueError(f"seed must be None or a whole number in [0, 2**32); got {seed!r}")
    return int(seed)


def _check_jobs(n_jobs: Any) -> int:
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral) \
            or not (int(n_jobs) >= 1 or int(n_jobs) == -1):
        raise ValueError(f"n_jobs must be a whole number >= 1, or -1 for every core; "
                         f"got {n_jobs!r}")
    if int(n_jobs) == -1:
        return available_cores()
    return int(n_jobs)


def trial_seeds(seed: int, trials: int) -> List[int]:
    """The seeds of `trials` runs: `seed` itself for one, else one spawned child each."""
    if trials == 1:
        return [seed]
    children = np.random.SeedSequence(seed).spawn(trials)
    return [int(child.generate_state(1)[0]) for child in children]


def _check_refine(refine: Any) -> Optional[str]:
    """The fit criterion `refine` asks for, or None."""
    if refine is False or refine is None:
        return None
    if refine is True:
        # Measured: ordinary least squares gives the lower average relative distortion on
        # every input tried, in 2 passes over the pairs against up to hundreds.
        return "ols"
    if refine in FIT_CRITERIA:
        return str(refine)
    raise ValueError(f"refine must be False, True, 'ols' or 'relative'; got {refine!r}")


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
        writes that later steps read again, so memory grows with N and size is limited by memory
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
    if isinstance(trials, bool) or not isinstance(trials, numbers.Integral) or trials < 1:
        raise ValueError(f"trials must be a whole number >= 1; got {trials!r}")
    trials = int(trials)
    seed = _check_seed(seed)
    jobs = _check_jobs(n_jobs)
    criterion = _check_refine(refine)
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
                                 _sampled_distances(prepared))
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
    if summary is not None:
        tree.score = _reported(summary)
    return tree


def _reported(summary: Sequence[float], factor: float = 1.0) -> float:
    return float(summary[0]) if not math.isnan(summary[0]) else float(summary[2]) * factor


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
    scores = [_score(result[-1]) for result in results]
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
    if summary is not None:
        # The summary was taken on the scaled data; the relative figure is scale-free.
        tree.score = _reported(summary, factor)
    return tree


#: Point pairs `Tree.distortion` samples by default beyond DENSE_LIMIT points, and on which
#: on-demand trials are scored.
DEFAULT_PAIRS = 20000


def sample_pairs(n: int, k: int, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """k point pairs (u, v), u != v, drawn uniformly with numpy's PCG64 from `seed`, sorted by u
    so that graph searches from one vertex are shared."""
    rng = np.random.default_rng(seed)
    u = rng.integers(0, n, size=k, dtype=np.int64)
    v = rng.integers(0, n - 1, size=k, dtype=np.int64)
    v += v >= u
    order = np.argsort(u, kind="stable")
    return u[order], v[order]


def sampled_summary(tree_lengths: np.ndarray, distances: np.ndarray) -> Tuple[float, ...]:
    """(average, maximum, l1, linf) as `Tree.distortion`, over sampled pairs."""
    err = np.abs(tree_lengths - distances)
    positive = distances > 0
    rel = err[positive] / distances[positive]
    average = float(rel.mean()) if rel.size else math.nan
    maximum = float(rel.max()) if rel.size else math.nan
    return (average, maximum, float(err.mean()), float(err.max()))


def _sampled_distances(prepared: Prepared):
    """A function from pairs (u, v) to the data's distances for them."""
    if prepared.graph is not None:
        offsets, targets = graph_csr(prepared.graph, prepared.n)
        return lambda u, v: _core.graph_pair_distances(offsets, targets, u, v)
    if prepared.square is not None:
        return lambda u, v: np.where(u == v, 0.0, prepared.square[np.minimum(u, v),
                                                                    np.maximum(u, v)])
    metric, n = prepared.metric, prepared.n

    def condensed(u, v):
        a, b = np.minimum(u, v), np.maximum(u, v)
        return metric[a * n + b - (a + 1) * (a + 2) // 2]
    return condensed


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
            summary = sampled_summary(_core.tree_pair_distances(n, pairs, lengths, u, v), truth)
        return pairs, lengths, stats, summary

    chosen, (pairs, lengths, stats, summary) = _best_trial(run, trials, workers)
    tree = Tree.from_arrays(pairs, lengths * factor, n, labels)
    tree.trial = chosen
    tree.stats = stats
    if summary is not None:
        tree.score = _reported(summary, factor)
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
        only what it writes and reads again (memory grows with N; 10^6 points fit);
        "dense" computes all N(N-1)/2 distances first (at most 16,384 points); "auto" is dense
        up to 16,384 points and on demand beyond. Both give the same tree for the same seed.
    seed: None runs seeded with 1, so the same call repeats its tree; trials, labels, n_jobs
        and refine as in `embed` (refine on dense distances only). On demand, trials are
        scored on sampled pairs.
    """
    mode = check_mode(distances)
    X = prepare_points(X, metric)
    n = X.shape[0]
    criterion = _check_refine(refine)
    if criterion is not None and (mode == "on_demand" or n > DENSE_LIMIT):
        raise ValueError(f"refine needs the distances of every point pair, which the on-demand "
                         f"path never holds; refine runs on dense distances only (at most "
                         f"{DENSE_LIMIT} points, distances='dense')")
    if mode == "dense" and n > DENSE_LIMIT:
        raise ValueError(f"dense distances stop at {DENSE_LIMIT} points; got {n}: use "
                         f"distances='on_demand' or 'auto'")
    if isinstance(trials, bool) or not isinstance(trials, numbers.Integral) or trials < 1:
        raise ValueError(f"trials must be a whole number >= 1; got {trials!r}")
    seed = SHARED_ENGINE_SEED if _check_seed(seed) is None else int(seed)
    jobs = _check_jobs(n_jobs)
    from ._input import _check_labels
    labels = _check_labels(labels, n) if labels is not None else list(range(n))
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
