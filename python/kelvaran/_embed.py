"""`embed` and `embed_points`: each checks its input into one `Plan`, which `run` carries out:
seeded or shared-engine trials, on threads, and the pick of the best tree."""

import functools
import sys
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Deque, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import __kelvaran_embedding as ke

from . import _core
from ._base import (DEFAULT_PAIRS, available_cores, distortion_summary, reported_score,
                    sample_pairs, trial_score)
from ._checks import check_jobs, check_mode, check_refine, check_seed, check_tol, check_trials
from ._input import (DENSE_LIMIT, DEFAULT_REL_TOL, Prepared, check_labels, graph_csr,
                     pair_distances, prepare, prepare_points, resolve_tol, safe_scale,
                     scale_points, star_edges, zero_star)
from .tree import Tree

#: The seed of the module's shared engine: runs that only the seeded construction can serve
#: start from it when no seed is given, so that a fresh process repeats its trees.
SHARED_ENGINE_SEED = 1

Distances = Callable[[np.ndarray, np.ndarray], np.ndarray]
#: One trial's (pairs, lengths, stats of an on-demand run, distortion summary or None).
Trial = Tuple[np.ndarray, np.ndarray, Optional[dict], Optional[Sequence[float]]]


@dataclass
class Plan:
    """One checked call: what to embed, how, and how often."""

    n: int
    labels: List[Any]
    #: The construction's tolerance, in the data's own units.
    tol: float
    trials: int
    #: None continues the module's shared random sequence.
    seed: Optional[int]
    jobs: int
    criterion: Optional[str]
    on_demand: bool
    #: True when every distance is zero: the answer is a star of zero-length edges.
    coincident: bool
    #: Distances or a graph; for coordinates, their dense distances once computed.
    prepared: Optional[Prepared] = None
    #: Coordinates divided by `point_scale`, and the metric between them.
    points: Optional[np.ndarray] = None
    point_metric: str = "euclidean"
    #: What the distances between `points` are multiplied by to give the data's.
    point_scale: float = 1.0

    def workers(self) -> int:
        """Threads to run the trials on: never more than the cores, as the tree does not
        depend on their number; one for the shared engine, whose runs follow each other."""
        return 1 if self.seed is None else min(self.jobs, self.trials, available_cores())

    def run_threads(self) -> int:
        """Threads each seeded run splits its zones over: the jobs the trials leave."""
        return max(1, min(self.jobs, available_cores()) // self.workers())


def _progress(done: int, total: int) -> None:
    stream = sys.stderr
    width = 30
    filled = width * done // total
    stream.write(f"\rkelvaran: trial {done}/{total} [{'#' * filled}{'.' * (width - filled)}]")
    if done == total:
        stream.write("\n")
    stream.flush()


def trial_seed(seed: int, trials: int, k: int) -> int:
    """The seed of run k of `trials`: `seed` itself for one, else the k-th spawned child's,
    made alone (as `SeedSequence(seed).spawn(trials)[k]` would make it) when the run starts."""
    if trials == 1:
        return seed
    return int(np.random.SeedSequence(seed, spawn_key=(k,)).generate_state(1)[0])


def _checked(n: int, mode: str, trials: Any, seed: Any, n_jobs: Any, refine: Any,
             weighted: bool = False) -> Tuple[bool, int, Optional[int], int, Optional[str]]:
    """(on_demand, trials, seed, jobs, criterion) once every option is checked against n."""
    on_demand = mode == "on_demand" or (mode == "auto" and n > DENSE_LIMIT)
    if on_demand and weighted:
        raise ValueError("weighted graphs run on dense distances only (distances='dense')")
    if not on_demand and n > DENSE_LIMIT:
        raise ValueError(f"dense distances stop at {DENSE_LIMIT} points; this input has "
                         f"{n}: use distances='on_demand' or 'auto'")
    trials = check_trials(trials)
    seed = check_seed(seed)
    jobs = check_jobs(n_jobs)
    criterion = check_refine(refine)
    if criterion is not None and on_demand:
        raise ValueError(f"refine needs the distances of every point pair, which the on-demand "
                         f"path never holds; refine runs on dense distances only (at most "
                         f"{DENSE_LIMIT} points, distances='dense')")
    return on_demand, trials, seed, jobs, criterion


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
    n_jobs: threads for the trials, at most one a core (-1: every core). Trials run with the
        interpreter lock released; the chosen tree never depends on n_jobs. With n_jobs > 1
        and no seed, the runs are seeded as if seed were 1, the shared engine's own start.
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
    on_demand, trials, seed, jobs, criterion = _checked(
        prepared.n, mode, trials, seed, n_jobs, refine, prepared.weighted)
    if seed is None and (on_demand or jobs > 1):
        # Only the seeded construction serves these runs.
        seed = SHARED_ENGINE_SEED
    return run(Plan(n=prepared.n, labels=prepared.labels, tol=resolve_tol(tol, prepared),
                    trials=trials, seed=seed, jobs=jobs, criterion=criterion,
                    on_demand=on_demand, coincident=zero_star(prepared) is not None,
                    prepared=prepared))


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
    on_demand, trials, seed, jobs, criterion = _checked(n, mode, trials, seed, n_jobs, refine)
    labels = check_labels(labels, n) if labels is not None else list(range(n))
    X, scale = scale_points(X, metric)
    tol = points_tol(X, metric) * scale if tol is None else check_tol(tol)
    bound = float(_core.distances_from(X, 0, metric).max())
    plan = Plan(n=n, labels=labels, tol=tol, trials=trials,
                seed=SHARED_ENGINE_SEED if seed is None else seed, jobs=jobs,
                criterion=criterion, on_demand=on_demand, coincident=bound == 0.0, points=X,
                point_metric=metric, point_scale=scale)
    if not on_demand and bound:
        plan.prepared = Prepared(n=n, labels=labels, metric=_core.point_distances(X, metric))
    return run(plan)


def run(plan: Plan) -> Tree:
    """The tree of the best of the plan's trials, its lengths in the data's units."""
    if plan.coincident:
        return Tree(star_edges(plan.n), plan.n, plan.labels)
    if plan.on_demand:
        trial, factor = _on_demand_trial(plan)
    elif plan.seed is None:
        trial, factor = _shared_engine_trial(plan)
    else:
        trial, factor = _seeded_trial(plan)
    chosen, (pairs, lengths, stats, summary) = _best_trial(trial, plan.trials, plan.workers())
    tree = Tree.from_arrays(pairs, lengths * factor, plan.n, plan.labels)
    tree.trial = chosen
    # The summary was taken on the scaled data; the relative figure is scale-free.
    tree.score = reported_score(summary, factor)
    tree.stats = stats
    return tree


def _results(run: Callable[[int], Trial], trials: int, workers: int) -> Iterator[Trial]:
    """run(0), run(1), ... in order, made on `workers` threads, a few ahead of the reader."""
    if workers == 1:
        yield from map(run, range(trials))
        return
    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending: Deque["Future[Trial]"] = deque()
        try:
            for k in range(trials):
                pending.append(pool.submit(run, k))
                if len(pending) >= 2 * workers:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()


def _best_trial(run: Callable[[int], Trial], trials: int, workers: int) -> Tuple[int, Trial]:
    """(index, result) of the best of `trials` calls run(trial), made on `workers` threads.

    Each result ends with its distortion summary (None for a single trial). The earliest best
    trial wins, so the choice is the same for any number of threads. Only the best so far is
    kept, so memory does not grow with the number of trials.
    """
    show = trials > 1 and sys.stderr is not None and sys.stderr.isatty()
    chosen, best, best_score = 0, None, None
    for k, result in enumerate(_results(run, trials, workers)):
        if show:
            _progress(k + 1, trials)
        summary = result[-1]
        score = trial_score(summary) if summary is not None else None
        if best is None or (score is not None and best_score is not None
                            and score < best_score):
            chosen, best, best_score = k, result, score
    assert best is not None  # trials >= 1
    return chosen, best


def _dense_metric(plan: Plan) -> Tuple[np.ndarray, float]:
    """The dense distances divided by the factor `safe_scale` picks, and that factor."""
    assert plan.prepared is not None  # dense runs hold their distances
    metric, factor = safe_scale(plan.prepared.condensed())
    return metric, factor * plan.point_scale


def _fitted(plan: Plan, pairs: np.ndarray, lengths: np.ndarray, metric: np.ndarray,
            threads: int) -> np.ndarray:
    if plan.criterion is None:
        return lengths
    fitted, _, _ = _core.fit_edge_lengths(plan.n, pairs, lengths, metric, plan.criterion,
                                          n_threads=threads)
    return fitted


def _summary(plan: Plan, pairs: np.ndarray, lengths: np.ndarray, metric: np.ndarray,
             threads: int) -> Optional[Sequence[float]]:
    if plan.trials == 1:
        return None
    return _core.tree_distortion(plan.n, pairs, lengths, metric, threads)


def _shared_engine_trial(plan: Plan) -> Tuple[Callable[[int], Trial], float]:
    """One run after the other, each continuing the shared random sequence."""
    assert plan.prepared is not None  # the shared engine runs on dense input only
    graph = plan.prepared.graph
    metric, factor = _dense_metric(plan) if graph is None or plan.criterion is not None \
        or plan.trials > 1 else (np.empty(0), 1.0)

    def trial(_: int) -> Trial:
        # Graphs run on their hops, and their lengths are scaled after.
        edges = (ke.treerep_graph(graph, plan.tol) if graph is not None
                 else ke.treerep(metric, plan.n, plan.tol / factor))
        keys = sorted(edges)
        pairs = np.array(keys, dtype=np.int64).reshape(-1, 2)
        lengths = np.array([edges[key] for key in keys], dtype=np.float64)
        if graph is not None:
            lengths /= factor
        lengths = _fitted(plan, pairs, lengths, metric, available_cores())
        return pairs, lengths, None, _summary(plan, pairs, lengths, metric, available_cores())
    return trial, factor


def _seeded_trial(plan: Plan) -> Tuple[Callable[[int], Trial], float]:
    metric, factor = _dense_metric(plan)
    assert plan.seed is not None
    seed = plan.seed
    alone = plan.workers() == 1

    def trial(k: int) -> Trial:
        # One run alone uses the four partition workers; side by side, one thread each.
        pairs, lengths = _core.construct(metric, plan.n, plan.tol / factor,
                                         trial_seed(seed, plan.trials, k), parallel=alone,
                                         n_threads=plan.run_threads())
        # Side by side, each trial fits and scores on one thread; alone, on every core.
        threads = available_cores() if alone else 1
        lengths = _fitted(plan, pairs, lengths, metric, threads)
        return pairs, lengths, None, _summary(plan, pairs, lengths, metric, threads)
    return trial, factor


def _on_demand_trial(plan: Plan) -> Tuple[Callable[[int], Trial], float]:
    """Runs that compute distances as the construction reads them, scored on sampled pairs."""
    construct, distances, factor = _on_demand_source(plan)
    seed = plan.seed
    assert seed is not None
    # The trials are scored on one seeded sample of pairs, the same for every trial.
    if plan.trials > 1:
        u, v = sample_pairs(plan.n, DEFAULT_PAIRS, 0)
        truth = distances(u, v) / factor

    def trial(k: int) -> Trial:
        pairs, lengths, stats = construct(plan.tol / factor, trial_seed(seed, plan.trials, k),
                                          plan.run_threads())
        summary = None
        if plan.trials > 1:
            summary = distortion_summary(_core.tree_pair_distances(plan.n, pairs, lengths, u, v),
                                         truth)
        return pairs, lengths, stats, summary
    return trial, factor


def _on_demand_source(plan: Plan) -> Tuple[Callable[[float, int, int], Any], Distances, float]:
    """(construct(tol, seed, threads), distances(u, v) in the data's units, factor) of an on-demand
    run, whose tolerance and lengths are those of the data divided by factor."""
    if plan.points is not None:
        X, metric, factor = plan.points, plan.point_metric, plan.point_scale

        def distances(u: np.ndarray, v: np.ndarray) -> np.ndarray:
            return _core.point_pair_distances(X, u, v, metric) * factor
        return functools.partial(_core.construct_points, X, metric), distances, factor
    prepared = plan.prepared
    assert prepared is not None  # what is not coordinates is distances or a graph
    if prepared.graph is not None:
        offsets, targets = graph_csr(prepared.graph, prepared.n)
        return (functools.partial(_core.construct_graph, offsets, targets),
                pair_distances(prepared), 1.0)
    stored, factor = safe_scale(prepared.stored())
    return (functools.partial(_core.construct_stored, stored, plan.n), pair_distances(prepared),
            factor)
