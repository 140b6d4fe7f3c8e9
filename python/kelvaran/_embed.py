"""`embed` and `embed_points`: each checks its input into one `Plan`, which `run` carries out:
seeded or shared-engine trials on threads, the other topologies, each tree's fit, and the pick
of the best tree."""

import functools
import math
import sys
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import __kelvaran_embedding as ke

from . import _core
from ._base import (
    DEFAULT_PAIRS,
    available_cores,
    distortion_summary,
    reported_score,
    sample_pairs,
    trial_score,
)
from ._checks import (
    check_jobs,
    check_mode,
    check_refine,
    check_score,
    check_seed,
    check_tol,
    check_topology,
    check_trials,
)
from ._input import (
    DENSE_LIMIT,
    DEFAULT_REL_TOL,
    Prepared,
    check_labels,
    graph_csr,
    graph_pair_source,
    prepare,
    prepare_points,
    resolve_tol,
    safe_scale,
    scale_points,
    star_edges,
    zero_star,
)
from ._sampled import PairSource, pair_keys, point_source, sampled_fit
from .tree import Tree

#: The seed of the module's shared engine: runs that only the seeded construction can serve
#: start from it when no seed is given, so that a fresh process repeats its trees.
SHARED_ENGINE_SEED = 1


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
    topology: str = "divisive"
    score: str = "distortion"
    #: Distances or a graph; for coordinates, their dense distances once computed.
    prepared: Optional[Prepared] = None
    #: Coordinates divided by `point_scale`, and the metric between them.
    points: Optional[np.ndarray] = None
    point_metric: str = "euclidean"
    #: What the distances between `points` are multiplied by to give the data's.
    point_scale: float = 1.0
    #: The on-demand run and its pairs' distances, when another than `_core.construct_points`
    #: over `points` in this process is to serve them.
    source: Optional["Source"] = None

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


def _checked(
    n: int,
    mode: str,
    trials: Any,
    seed: Any,
    n_jobs: Any,
    refine: Any,
    topology: Any,
    score: Any,
    *,
    weighted: bool = False,
    graph: bool = False,
) -> Tuple[bool, int, Optional[int], int, Optional[str], str, str]:
    """(on_demand, trials, seed, jobs, criterion, topology, score) once every option is checked
    against n and against what the data is."""
    on_demand = mode == "on_demand" or (mode == "auto" and n > DENSE_LIMIT)
    if on_demand and weighted:
        raise ValueError("weighted graphs run on dense distances only (distances='dense')")
    if not on_demand and n > DENSE_LIMIT:
        raise ValueError(
            f"dense distances stop at {DENSE_LIMIT} points; this input has "
            f"{n}: use distances='on_demand' or 'auto'"
        )
    trials = check_trials(trials)
    seed = check_seed(seed)
    jobs = check_jobs(n_jobs)
    criterion = check_refine(refine)
    topology = check_topology(topology)
    score = check_score(score)
    if topology == "nj" and on_demand:
        raise ValueError(
            f"topology='nj' needs the dense distance matrix, which neighbour "
            f"joining reads row by row at every join; this run is on demand "
            f"({n} points; dense stops at {DENSE_LIMIT}): use topology='divisive' "
            f"or 'auto', or distances='dense'"
        )
    if topology == "spanning" and not graph:
        raise ValueError(
            "topology='spanning' builds a spanning tree of a graph, and this input "
            "is not a graph: use topology='divisive', 'nj' or 'auto'"
        )
    if score == "map" and not graph:
        raise ValueError(
            "score='map' ranks each vertex's graph neighbours, and this input is "
            "not a graph: use score='distortion'"
        )
    return on_demand, trials, seed, jobs, criterion, topology, score


def embed(
    data: Any,
    *,
    tol: Optional[float] = None,
    labels: Optional[Sequence[Any]] = None,
    trials: int = 1,
    seed: Optional[int] = None,
    n_jobs: int = 1,
    refine: Any = True,
    topology: str = "auto",
    score: str = "distortion",
    distances: str = "auto",
) -> Tree:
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
    trials: how many runs of the construction to make; the best by `score` is kept (the
        earliest on ties), and `Tree.trial` and `Tree.score` say which and how good.
    seed: None continues the module's shared random sequence, as `__kelvaran_embedding` does;
        an int in [0, 2**32) seeds one run's own engine, so the same call gives the same tree
        in any process, whatever ran before. With trials = k, trial i is seeded with
        `numpy.random.SeedSequence(seed).spawn(k)[i].generate_state(1)[0]`.
    n_jobs: threads for the trials, at most one a core (-1: every core). Trials run with the
        interpreter lock released; the chosen tree never depends on n_jobs. With n_jobs > 1
        and no seed, the runs are seeded as if seed were 1, the shared engine's own start.
    refine: True (the default, "ols", measured the better), "ols" or "relative" refits every
        tree's edge lengths to the data by non-negative least squares (see `Tree.refit`) before
        it is scored: over all point pairs on dense distances, over the pairs `Tree.refit`
        samples (32 a point) on demand. False keeps the construction's own lengths. Under
        score="map" a refit is kept only where it ranks neighbours at least as well.
    topology: which tree to build. "divisive" is the construction; "nj" neighbour joining
        with top-hit lists (dense distances only); "spanning" a spanning tree of a graph
        (graphs only, any size; `kelvaran._core.spanning_tree` with its measured default),
        chosen so that graph neighbours rank first, every point on a vertex and no Steiner
        vertex. "auto" (the default)
        runs the construction first and keeps it when it is exact (distortion <= 1e-9); else
        it builds each other candidate the input allows (neighbour joining on dense distances,
        the spanning tree of a graph), refines each alike and keeps the best by `score`, the
        construction on ties. `Tree.topology` says which was kept. topology="divisive",
        refine=False is the bare construction, the fast path.
    score: what trials and "auto" rank trees by: "distortion" (the least mean relative
        distortion) or, for graphs only, "map" (the highest mean average precision of each
        vertex's graph neighbours among the points ranked by tree distance; from 20,000
        sampled vertices beyond 20,000). Trees are scored over every pair on dense distances
        and on 20,000 sampled pairs on demand, which a sampled fit never fits on.

    distances: "dense" runs on the whole distance matrix (at most 16,384 points: its working
        matrix holds 2N vertices); "on_demand" computes distances when the construction reads
        them (graphs by breadth-first search, arrays read in place) and stores only what it
        writes that later steps read again, so memory grows with N and size is limited by memory
        alone; "auto" is dense up to 16,384 points and on demand beyond. Both give the same
        construction for the same seed and tol. On demand always runs seeded (seed 1 when None).
        Weighted graphs run dense only.

    A progress bar goes to stderr when it is a terminal and trials > 1. Raises ValueError
    naming the fault and where it is.
    """
    mode = check_mode(distances)
    prepared = prepare(data, list(labels) if labels is not None else None)
    on_demand, trials, seed, jobs, criterion, topology, score = _checked(
        prepared.n,
        mode,
        trials,
        seed,
        n_jobs,
        refine,
        topology,
        score,
        weighted=prepared.weighted,
        graph=prepared.is_graph,
    )
    if seed is None and (on_demand or jobs > 1):
        # Only the seeded construction serves these runs.
        seed = SHARED_ENGINE_SEED
    return run(
        Plan(
            n=prepared.n,
            labels=prepared.labels,
            tol=resolve_tol(tol, prepared),
            trials=trials,
            seed=seed,
            jobs=jobs,
            criterion=criterion,
            on_demand=on_demand,
            coincident=zero_star(prepared) is not None,
            topology=topology,
            score=score,
            prepared=prepared,
        )
    )


def points_tol(X: np.ndarray, metric: str) -> float:
    """The default tolerance of `embed_points`: DEFAULT_REL_TOL times 2 max_j d(X[0], X[j])."""
    return largest_tol(float(_core.distances_from(X, 0, metric).max()))


def largest_tol(largest: float) -> float:
    """The default tolerance of points whose largest distance from point 0 is `largest`."""
    return DEFAULT_REL_TOL * (2.0 * largest or 1.0)


def embed_points(
    X: Any,
    *,
    metric: str = "euclidean",
    tol: Optional[float] = None,
    labels: Optional[Sequence[Any]] = None,
    trials: int = 1,
    seed: Optional[int] = None,
    n_jobs: int = 1,
    refine: Any = True,
    topology: str = "auto",
    score: str = "distortion",
    distances: str = "auto",
) -> Tree:
    """Embeds the points of an (N, d) array of coordinates as a weighted tree.

    metric: "euclidean", "cosine" (1 - cosine similarity; rows of zeros are refused) or
        "manhattan", computed natively between rows.
    tol: as in `embed`; None means DEFAULT_REL_TOL times 2 * max_j d(X[0], X[j]) (a bound on the
        diameter that costs one pass over the points), on both paths.
    distances: "on_demand" computes each distance when the construction reads it and stores
        only what it writes and reads again (memory grows with N; 10^6 points fit);
        "dense" computes all N(N-1)/2 distances first (at most 16,384 points); "auto" is dense
        up to 16,384 points and on demand beyond. Both give the same tree for the same seed.
    seed: None runs seeded with 1, so the same call repeats its tree; trials, labels, n_jobs,
        refine and topology as in `embed` ("spanning" and score="map" are for graphs, so
        refused here).
    """
    return run(
        points_plan(
            X,
            metric=metric,
            tol=tol,
            labels=labels,
            trials=trials,
            seed=seed,
            n_jobs=n_jobs,
            refine=refine,
            topology=topology,
            score=score,
            distances=distances,
        )
    )


def points_plan(X: Any, *, metric: str, distances: str, **options: Any) -> Plan:
    """The checked plan of `embed_points(X, ...)`; options are `checked_points_plan`'s tol,
    labels, trials, seed, n_jobs, refine, topology and score."""
    mode = check_mode(distances)
    X, scale = scale_points(prepare_points(X, metric), metric)
    plan = checked_points_plan(
        X.shape[0],
        lambda: float(_core.distances_from(X, 0, metric).max()),
        metric=metric,
        scale=scale,
        mode=mode,
        **options,
    )
    plan.points = X
    if not plan.on_demand and not plan.coincident:
        plan.prepared = Prepared(
            n=plan.n, labels=plan.labels, metric=_core.point_distances(X, metric)
        )
    return plan


def checked_points_plan(
    n: int,
    largest: Callable[[], float],
    *,
    metric: str,
    scale: float,
    mode: str,
    tol: Optional[float],
    labels: Optional[Sequence[Any]],
    trials: int,
    seed: Optional[int],
    n_jobs: int,
    refine: Any,
    topology: str,
    score: str,
) -> Plan:
    """The plan of n checked points whose coordinates were divided as `scale` says, without
    them. largest() is the largest distance from point 0, after the division: the default
    tolerance is DEFAULT_REL_TOL times twice it (a bound on the diameter that costs one pass
    over the points), and the points all coincide when it is 0."""
    on_demand, trials, seed, jobs, criterion, topology, score = _checked(
        n, mode, trials, seed, n_jobs, refine, topology, score
    )
    labels = check_labels(labels, n) if labels is not None else list(range(n))
    given = None if tol is None else check_tol(tol)
    bound = largest()
    return Plan(
        n=n,
        labels=labels,
        tol=largest_tol(bound) * scale if given is None else given,
        trials=trials,
        seed=SHARED_ENGINE_SEED if seed is None else seed,
        jobs=jobs,
        criterion=criterion,
        on_demand=on_demand,
        coincident=bound == 0.0,
        topology=topology,
        score=score,
        point_metric=metric,
        point_scale=scale,
    )


#: Mean relative distortion at or below which "auto" keeps the construction as exact.
EXACT = 1e-9
#: Vertices the MAP score ranks from: every one up to this many, a sample of this many beyond.
MAP_ROWS = 20_000


@dataclass
class Built:
    """One candidate tree, its lengths in the run's units, and how it scored."""

    pairs: np.ndarray
    lengths: np.ndarray
    stats: Optional[Dict[str, int]] = None
    #: What trees are ranked by, least first; None when nothing is compared.
    key: Optional[Tuple[float, ...]] = None
    #: `Tree.score`: the mean relative distortion (l1 when no distance is positive) or MAP.
    score: Optional[float] = None
    exact: bool = False
    #: The pairs a sampled fit used, and the mean relative distortion on pairs it never saw.
    fit_pairs: Optional[int] = None
    held_out: Optional[float] = None


class _Context:
    """What every tree of one run is fitted and scored with: the dense distances or the
    on-demand source, the factor they were divided by, and the held-out pairs."""

    def __init__(self, plan: Plan):
        self.plan = plan
        self.metric: Optional[np.ndarray] = None
        self.factor = 1.0
        self.source: Optional[Source] = None
        if plan.on_demand:
            self.source = _on_demand_source(plan)
            self.factor = self.source.factor
        else:
            assert plan.prepared is not None  # dense runs hold their distances
            # Only a bare shared-engine run on a graph works without the metric.
            if (
                plan.seed is not None
                or plan.criterion is not None
                or plan.trials > 1
                or plan.topology != "divisive"
                or plan.prepared.graph is None
            ):
                self.metric, self.factor = _dense_metric(plan)
        self.scoring = (
            plan.trials > 1
            or plan.topology == "auto"
            or (plan.on_demand and plan.criterion is not None)
        )
        self.held_keys: Optional[np.ndarray] = None
        if plan.on_demand and self.scoring:
            assert self.source is not None
            # One seeded sample, the same for every tree, which no sampled fit fits on; on few
            # points, a quarter of the pairs at most, so that most are left to fit on.
            count = min(DEFAULT_PAIRS, max(1, plan.n * (plan.n - 1) // 8))
            self.u, self.v = sample_pairs(plan.n, count, 0)
            self.truth = self.source.sampled(self.u, self.v, available_cores())
            self.held_keys = pair_keys(plan.n, self.u, self.v)
        if plan.score == "map":
            assert plan.prepared is not None  # only graphs are scored by MAP
            self.offsets, self.targets, _ = plan.prepared.adjacency()

    def finish(self, built: Built, threads: int) -> Built:
        """`built` with its lengths refined as the plan asks, then scored. A refit lowers
        distortion and can cost the neighbour ranking, so under score="map" the fitted lengths
        are kept only where they rank at least as well as the tree's own."""
        plan = self.plan
        if plan.criterion is None or plan.score != "map":
            self._refine(built, threads)
            if self.scoring:
                self._score(built, threads)
            return built
        self._score(built, threads)
        refined = replace(built)
        self._refine(refined, threads)
        self._score(refined, threads)
        assert refined.key is not None and built.key is not None  # both scored just now
        return refined if refined.key <= built.key else built

    def _refine(self, built: Built, threads: int) -> None:
        plan = self.plan
        if plan.criterion is None:
            return
        if self.metric is not None:
            built.lengths, _, _ = _core.fit_edge_lengths(
                plan.n,
                built.pairs,
                built.lengths,
                self.metric,
                plan.criterion,
                n_threads=threads,
            )
        else:
            assert self.source is not None
            built.lengths, built.fit_pairs, _ = sampled_fit(
                plan.n,
                built.pairs,
                built.lengths,
                self.source.sampled,
                plan.criterion,
                threads,
                held_out=self.held_keys,
            )

    def _score(self, built: Built, threads: int) -> None:
        plan = self.plan
        summary: Optional[Sequence[float]] = None
        if plan.score == "distortion" or plan.topology == "auto" or plan.on_demand:
            if self.metric is not None:
                summary = _core.tree_distortion(
                    plan.n, built.pairs, built.lengths, self.metric, threads
                )
            else:
                summary = distortion_summary(
                    _core.tree_pair_distances(plan.n, built.pairs, built.lengths, self.u, self.v),
                    self.truth,
                )
                if built.fit_pairs is not None:
                    built.held_out = float(summary[0])
            average = summary[0]
            built.exact = average <= EXACT if not math.isnan(average) else summary[2] == 0
        if plan.score == "map":
            rows = 0 if plan.n <= MAP_ROWS else MAP_ROWS
            mean = _core.tree_map_score(
                plan.n,
                built.pairs,
                built.lengths,
                self.offsets,
                self.targets,
                sample=rows,
                seed=0,
                n_threads=threads,
            )[0]
            built.key, built.score = (-mean,), float(mean)
        else:
            assert summary is not None
            built.key, built.score = trial_score(summary), reported_score(summary, self.factor)


def run(plan: Plan) -> Tree:
    """The tree the plan asks for, its lengths in the data's units."""
    if plan.coincident:
        # Every builder gives this star of zero-length edges.
        star = Tree(star_edges(plan.n), plan.n, plan.labels)
        star.topology = "divisive" if plan.topology == "auto" else plan.topology
        return star
    context = _Context(plan)
    threads = available_cores()
    chosen, topology = 0, plan.topology
    if plan.topology in ("divisive", "auto"):
        chosen, best = _best_trial(_trial_function(plan, context), plan.trials, plan.workers())
        topology = "divisive"
        if plan.topology == "auto" and not best.exact:
            for name in _other_topologies(plan):
                other = context.finish(_build(name, plan, context, threads), threads)
                assert other.key is not None and best.key is not None  # auto scores every tree
                if other.key < best.key:
                    chosen, best, topology = 0, other, name
    else:
        best = context.finish(_build(plan.topology, plan, context, threads), threads)
    tree = Tree.from_arrays(best.pairs, best.lengths * context.factor, plan.n, plan.labels)
    tree.trial = chosen
    tree.score = best.score
    tree.stats = best.stats
    tree.topology = topology
    tree.fit_pairs = best.fit_pairs
    tree.held_out = best.held_out
    return tree


def _other_topologies(plan: Plan) -> List[str]:
    """The candidates beside the construction that fit the input, in the order ties keep."""
    names = [] if plan.on_demand else ["nj"]
    if plan.prepared is not None and plan.prepared.is_graph:
        names.append("spanning")
    return names


def _build(topology: str, plan: Plan, context: _Context, threads: int) -> Built:
    """The unrefined neighbour-joining or spanning tree of the plan's data."""
    if topology == "nj":
        assert context.metric is not None  # neighbour joining runs on dense distances only
        pairs, lengths = _core.neighbour_joining(
            plan.n, np.ascontiguousarray(context.metric), threads
        )
        return Built(pairs, lengths)
    assert plan.prepared is not None  # spanning trees are of graphs
    offsets, targets, weights = plan.prepared.adjacency()
    pairs, lengths, _ = _core.spanning_tree(offsets, targets, weights)
    return Built(pairs, lengths / context.factor)


def _trial_function(plan: Plan, context: _Context) -> Callable[[int], Built]:
    if plan.on_demand:
        return _on_demand_trial(plan, context)
    if plan.seed is None:
        return _shared_engine_trial(plan, context)
    return _seeded_trial(plan, context)


def _results(run: Callable[[int], Built], trials: int, workers: int) -> Iterator[Built]:
    """run(0), run(1), ... in order, made on `workers` threads, a few ahead of the reader."""
    if workers == 1:
        yield from map(run, range(trials))
        return
    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending: Deque["Future[Built]"] = deque()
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


def _best_trial(run: Callable[[int], Built], trials: int, workers: int) -> Tuple[int, Built]:
    """(index, result) of the best of `trials` calls run(trial), made on `workers` threads.

    The earliest best trial wins, so the choice is the same for any number of threads. Only
    the best so far is kept, so memory does not grow with the number of trials.
    """
    show = trials > 1 and sys.stderr is not None and sys.stderr.isatty()
    chosen, best = 0, None
    for k, result in enumerate(_results(run, trials, workers)):
        if show:
            _progress(k + 1, trials)
        if best is None or (
            result.key is not None and best.key is not None and result.key < best.key
        ):
            chosen, best = k, result
    assert best is not None  # trials >= 1
    return chosen, best


def _dense_metric(plan: Plan) -> Tuple[np.ndarray, float]:
    """The dense distances divided by the factor `safe_scale` picks, and that factor."""
    assert plan.prepared is not None  # dense runs hold their distances
    metric, factor = safe_scale(plan.prepared.condensed())
    return metric, factor * plan.point_scale


def _shared_engine_trial(plan: Plan, context: _Context) -> Callable[[int], Built]:
    """One run after the other, each continuing the shared random sequence."""
    assert plan.prepared is not None  # the shared engine runs on dense input only
    graph = plan.prepared.graph
    metric, factor = context.metric, context.factor

    def trial(_: int) -> Built:
        # Graphs run on their hops, and their lengths are scaled after.
        if graph is not None:
            edges = ke.treerep_graph(graph, plan.tol)
        else:
            assert metric is not None
            edges = ke.treerep(metric, plan.n, plan.tol / factor)
        keys = sorted(edges)
        pairs = np.array(keys, dtype=np.int64).reshape(-1, 2)
        lengths = np.array([edges[key] for key in keys], dtype=np.float64)
        if graph is not None:
            lengths /= factor
        return context.finish(Built(pairs, lengths), available_cores())

    return trial


def _seeded_trial(plan: Plan, context: _Context) -> Callable[[int], Built]:
    metric, factor = context.metric, context.factor
    assert plan.seed is not None and metric is not None
    seed = plan.seed
    alone = plan.workers() == 1

    def trial(k: int) -> Built:
        # One run alone uses the four partition workers; side by side, one thread each.
        pairs, lengths = _core.construct(
            metric,
            plan.n,
            plan.tol / factor,
            trial_seed(seed, plan.trials, k),
            parallel=alone,
            n_threads=plan.run_threads(),
        )
        # Side by side, each trial fits and scores on one thread; alone, on every core.
        return context.finish(Built(pairs, lengths), available_cores() if alone else 1)

    return trial


def _on_demand_trial(plan: Plan, context: _Context) -> Callable[[int], Built]:
    """Runs that compute distances as the construction reads them."""
    source = context.source
    assert source is not None and plan.seed is not None
    seed = plan.seed
    alone = plan.workers() == 1

    def trial(k: int) -> Built:
        pairs, lengths, stats = source.construct(
            plan.tol / source.factor, trial_seed(seed, plan.trials, k), plan.run_threads()
        )
        return context.finish(Built(pairs, lengths, stats), available_cores() if alone else 1)

    return trial


@dataclass
class Source:
    """An on-demand run, whose tolerance and lengths are the data's divided by factor:
    construct(tol, seed, threads), and the distances of sampled pairs in the run's units, on threads
    (for graphs, one search per group of pairs sharing an end)."""

    construct: Callable[[float, int, int], Any]
    sampled: PairSource
    factor: float


def _on_demand_source(plan: Plan) -> Source:
    if plan.source is not None:
        return plan.source
    if plan.points is not None:
        X, metric = plan.points, plan.point_metric
        return Source(
            functools.partial(_core.construct_points, X, metric),
            point_source(X, metric),
            plan.point_scale,
        )
    prepared = plan.prepared
    assert prepared is not None  # what is not coordinates is distances or a graph
    if prepared.graph is not None:
        offsets, targets = graph_csr(prepared.graph, prepared.n)
        return Source(
            functools.partial(_core.construct_graph, offsets, targets),
            graph_pair_source(offsets, targets),
            1.0,
        )
    stored, factor = safe_scale(prepared.stored())
    n = plan.n

    def sampled(i: np.ndarray, j: np.ndarray, threads: int) -> np.ndarray:
        return _core.sampled_array_distances(stored, n, i, j, threads)

    return Source(functools.partial(_core.construct_stored, stored, n), sampled, factor)
