"""`embed_points` on a dask.distributed cluster: the construction of `kelvaran.embed_points`
run over the chunks of a dask array, for the identical tree.

The seeded construction draws each step from a stream keyed by the seed, its parent's key and
its zone, gives each step the hub id N + (its z) and renumbers the Steiner ids at the end, so
its tree does not depend on where or in which order zones run. Here the steps whose zone holds
more than `ZONE_POINTS` points run level by level over the chunks: the calling process places
each step's hub and sends its triple, with the cells among it, to the chunks; every chunk
classifies its points (`_core.partition_chunk`), keeps the cells their zones' steps read and
returns the points' zones and, per second-kind zone, its points nearest the hub. The calling
process keeps each list's order, the triples and the tree these steps make. The few points that
become the next level's triple vertices leave the lists in that level's round: small tasks read
their coordinates and cells, a task places the next hubs from them for the partitions, and the
calling process places them the same way once it has the reads. A zone of at most
`ZONE_POINTS` points leaves as one piece per chunk it spans, coordinates and cells; zones are
packed into tasks of at most `TASK_POINTS` points, at least one a worker, each task runs its
zones natively (`_core.construct_zones`) on the worker's threads, a large zone on all of them,
and the parts are stitched and renumbered (`_core.stitch_zones`). Every layer of tasks goes to
the scheduler in one `Client.map`.

The coordinates stay on the workers, one future a chunk, for the whole run: the checks, the
largest coordinate and the default tolerance's pass are reductions over the chunks; the
distances of the pairs the score holds out and the sampled fit of `refine` fits on are computed
by tasks over the chunks that hold the pairs' rows (or from those rows alone, gathered, when
they are few); only the fit itself, over those distances, runs in the calling process.

Needs the `distributed` extra: pip install "kelvaran[distributed]".
"""

import heapq
import math
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from . import _core
from ._checks import check_metric
from ._deps import require
from ._embed import Source, checked_points_plan, run
from ._input import (
    check_point_array,
    coordinate_divisor,
    distance_factor,
    non_finite_coordinates,
    zero_rows,
)
from .tree import Tree

da = require("dask.array", "for kelvaran.distributed")
dd = require("distributed", "for kelvaran.distributed")

#: The largest zone that runs as one piece on a worker, on all its threads. A task holds about
#: 1.1 kB a point, what it was sent and its run's cells (measured, see docs/distributed.md), so
#: 2**19 points take some 580 MB on a worker. The steps of larger zones run level by level over
#: the chunks, a round trip each, which costs more than the threads of a worker lose on a zone
#: that size.
ZONE_POINTS = 1 << 19
#: The points a zone task is packed to, its zones run on a worker's threads. Zones are packed
#: into at least as many tasks as there are workers.
TASK_POINTS = 1 << 19

#: A zone as `_core.construct_zones` takes it: its points in list order, triple and stream key.
Zone = Tuple[np.ndarray, Tuple[int, int, int], int]
Part = Tuple[np.ndarray, np.ndarray, np.ndarray]
#: A chunk as its tasks pass it on: coordinates, labels, held vertices and held values.
State = Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]
#: A chunk task's result: the chunk's new state and what the calling process reads. The next
#: task of the chunk takes the pair whole, so that a task needs no second one to split it.
Stepped = Tuple[State, Tuple[np.ndarray, ...]]
#: Zone 0 and the first-kind zones, then the second-kind ones: the order a step handles them.
ACTIONS = (0, 1, 3, 5, 2, 4, 6)
#: The label of the first step's points; 8 * step id + zone labels the others.
ROOT_LABEL = 7


def embed_points(
    X: Any,
    *,
    client: Any = None,
    metric: str = "euclidean",
    tol: Optional[float] = None,
    seed: Optional[int] = None,
    refine: Any = True,
) -> Tree:
    """The tree of `kelvaran.embed_points(X, metric=metric, tol=tol, seed=seed, refine=refine,
    topology="divisive", distances="on_demand")`, its zones run on the workers of `client`.

    X: an (N, d) `dask.array.Array` of coordinates, chunked any way.
    client: a `distributed.Client`; None takes the current default client.
    metric, tol, seed, refine: as in `kelvaran.embed_points`; the construction is the same
        for the same seed, bit for bit, whatever the chunks, the workers and the order in
        which they run. The sampled fit of `refine` runs in the calling process, on the
        distances the chunks give it.

    `Tree.stats` says how the run went: the steps run over the chunks, the points their lists
    held in all, the levels they took, the partitions in which a point took the hub's place,
    the chunk tasks and the bytes they returned, the zones handed off, the tasks they made, the
    points they held, the bytes shipped to those tasks and back, and the milliseconds of the
    split (the steps above the threshold), of the zone tasks and of the stitch. An error in any
    task stops the run with that error, the other tasks released. Raises ValueError for what
    is not a dask array, for the coordinates `kelvaran.embed_points` refuses (with its
    message), for chunks of unknown size and when there is no client.
    """
    if not isinstance(X, da.Array):
        raise ValueError(
            f"X must be a dask.array.Array of coordinates; got {type(X).__name__} "
            f"(kelvaran.embed_points takes arrays in memory)"
        )
    check_metric(metric)
    if any(math.isnan(size) for size in X.shape):
        raise ValueError(
            f"X has chunks of unknown size (shape {X.shape}): call X.compute_chunk_sizes() first"
        )
    check_point_array(X.dtype, X.shape)
    if client is None:
        try:
            client = dd.default_client()
        except ValueError:
            raise ValueError(
                "no dask client: pass client=distributed.Client(...) or start one first"
            ) from None
    chunks = _Chunks(client, X, metric)
    try:
        divisor = coordinate_divisor(chunks.checked())
        if divisor != 1.0:
            chunks.divide(divisor)
        plan = checked_points_plan(
            chunks.n,
            chunks.largest_from_first,
            metric=metric,
            scale=distance_factor(divisor, metric),
            mode="on_demand",
            tol=tol,
            labels=None,
            trials=1,
            seed=seed,
            n_jobs=1,
            refine=refine,
            topology="divisive",
            score="distortion",
        )

        def construct(
            tol: float, seed: int, _: int
        ) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
            return _ChunkedRun(chunks, metric, tol, seed, ZONE_POINTS).construct()

        plan.source = Source(
            construct,
            chunks.pair_distances,
            plan.point_scale,
        )
        return run(plan)
    finally:
        # Released, the chunks' coordinates are forgotten by the cluster.
        chunks.blocks = []


#: Rows the calling process gathers to compute the distances of sampled pairs itself, at most;
#: beyond, tasks over the chunks compute them where the rows are.
GATHERED_ROWS_BYTES = 1 << 24
#: Pairs whose distances one round of chunk tasks computes, at most: 2**22 pairs take some
#: 100 MB beside the pairs in the calling process while their round runs.
PAIR_ROUND = 1 << 22


#: What the checks and the scaling read of a chunk: how many non-finite values it holds and the
#: first, row by row, as (row, column, value); how many rows of zeros (counted for cosine only)
#: and the first; and its largest magnitude.
Summary = Tuple[int, Tuple[int, int, float], int, int, float]


def _summary(x: np.ndarray, cosine: bool) -> Summary:
    bad = np.argwhere(~np.isfinite(x))
    if bad.size:
        r, c = (int(v) for v in bad[0])
        return len(bad), (r, c, float(x[r, c])), 0, 0, 0.0
    zero = np.flatnonzero(~x.any(axis=1)) if cosine else np.zeros(0, dtype=np.int64)
    largest = float(np.abs(x).max()) if x.size else 0.0
    return 0, (0, 0, 0.0), zero.size, int(zero[0]) if zero.size else 0, largest


def _divided(x: np.ndarray, divisor: float) -> np.ndarray:
    return x / divisor


def _largest_from(x: np.ndarray, row: np.ndarray, metric: str) -> float:
    """The largest distance from `row` to a point of the chunk, as `_core.distances_from`."""
    return float(_core.distances_from(np.vstack([row[None, :], x]), 0, metric).max())


def _rows(x: np.ndarray, local: np.ndarray) -> np.ndarray:
    return x[local]


def _pair_distances(
    x: np.ndarray, i: np.ndarray, y: np.ndarray, j: np.ndarray, metric: str
) -> np.ndarray:
    """The distances between rows x[i[k]] and y[j[k]], as `_core.sampled_point_distances`."""
    both = np.vstack([x[i], y[j]])
    at = np.arange(len(i), dtype=np.int64)
    return _core.sampled_point_distances(both, at, at + len(i), metric, 1)


class _Chunks:
    """The coordinates of a run on the workers, one future a chunk of whole rows, and what this
    process reads of them: reductions, a few rows, distances of pairs."""

    def __init__(self, client: Any, X: Any, metric: str):
        X = X.rechunk({1: -1}).astype(np.float64)
        self.client, self.metric = client, metric
        self.n, self.dim = int(X.shape[0]), int(X.shape[1])
        self.offsets = np.concatenate([[0], np.cumsum(X.chunks[0])]).astype(np.int64)
        self.blocks: List[Any] = client.compute(list(X.to_delayed().ravel()))
        self.first_row = np.zeros(self.dim)

    def chunk_of(self, ids: np.ndarray) -> np.ndarray:
        return np.searchsorted(self.offsets, ids, side="right") - 1

    def map(self, call: Callable[..., Any], *args: Any) -> List[Any]:
        """call(chunk, *args) on every chunk, the results in the chunks' order."""
        return _gathered(self.client, self.tasks(call, *args))

    def tasks(self, call: Callable[..., Any], *args: Any) -> List[Any]:
        count = len(self.blocks)
        return self.client.map(call, self.blocks, *([a] * count for a in args), pure=False)

    def checked(self) -> float:
        """The largest magnitude of a coordinate, once the checks of `kelvaran.embed_points`
        passed: their errors, word for word. Point 0's row, which the default tolerance's pass
        reads, comes back in the same round."""
        owner = int(self.chunk_of(np.zeros(1, dtype=np.int64))[0])
        futures = self.tasks(_summary, self.metric == "cosine")
        futures.append(
            self.client.submit(_rows, self.blocks[owner], np.zeros(1, np.int64), pure=False)
        )
        results = _gathered(self.client, futures)
        summaries: List[Summary] = results[:-1]
        self.first_row = results[-1][0]
        for first, (bad, (row, column, value), _, _, _) in zip(self.offsets, summaries):
            if bad:
                count = sum(s[0] for s in summaries)
                raise non_finite_coordinates(int(first) + row, column, value, count)
        for first, (_, _, zeros, row, _) in zip(self.offsets, summaries):
            if zeros:
                raise zero_rows(int(first) + row, sum(s[2] for s in summaries))
        return max(s[4] for s in summaries)

    def divide(self, divisor: float) -> None:
        self.blocks = self.tasks(_divided, divisor)
        self.first_row = _divided(self.first_row, divisor)

    def largest_from_first(self) -> float:
        return max(self.map(_largest_from, self.first_row, self.metric))

    def rows(self, ids: np.ndarray) -> np.ndarray:
        """The rows `ids`, distinct and sorted, gathered here."""
        owner = self.chunk_of(ids)
        chunks = np.unique(owner)
        futures = [
            self.client.submit(_rows, self.blocks[c], ids[owner == c] - self.offsets[c], pure=False)
            for c in chunks
        ]
        return np.vstack(_gathered(self.client, futures))

    def pair_distances(self, i: np.ndarray, j: np.ndarray, threads: int) -> np.ndarray:
        """The distances of the pairs (i[k], j[k]), as `_core.sampled_point_distances` gives
        them over the whole array."""
        if min(2 * i.size, self.n) * self.dim * 8 <= GATHERED_ROWS_BYTES:
            ids, at = np.unique(np.concatenate([i, j]), return_inverse=True)
            x = self.rows(ids)
            return _core.sampled_point_distances(
                x, at[: i.size], at[i.size :], self.metric, threads
            )
        out = np.empty(i.size)
        for start in range(0, i.size, PAIR_ROUND):
            self.pair_round(
                i[start : start + PAIR_ROUND],
                j[start : start + PAIR_ROUND],
                out[start : start + PAIR_ROUND],
            )
        return out

    def pair_round(self, i: np.ndarray, j: np.ndarray, out: np.ndarray) -> None:
        """Into `out`, the distances of pairs (i[k], j[k]): one task per two chunks that hold
        pairs, on the chunk of the first ends, given the rows of the second ends it needs."""
        # Built in place, so that a round holds about 24 B a pair at most beside its pairs.
        key = self.chunk_of(i)
        key *= len(self.blocks)
        key += self.chunk_of(j)
        order = np.argsort(key, kind="stable")
        key = key[order]
        starts = np.concatenate([[0], np.flatnonzero(key[1:] != key[:-1]) + 1])
        keys, ends = key[starts], np.append(starts[1:], order.size)
        del key
        futures, places = [], []
        for k, s, e in zip(keys, starts, ends):
            ca, cb = divmod(int(k), len(self.blocks))
            at = order[s:e]
            first = i[at] - self.offsets[ca]
            second = j[at] - self.offsets[cb]
            other = self.blocks[cb]
            if ca != cb:
                wanted, second = np.unique(second, return_inverse=True)
                other = self.client.submit(_rows, other, wanted, pure=False)
            futures.append(
                self.client.submit(
                    _pair_distances, self.blocks[ca], first, other, second, self.metric, pure=False
                )
            )
            places.append(at)
        # No future stays in this frame, which a failed gather keeps alive.
        other = None
        for at, d in zip(places, _gathered(self.client, futures)):
            out[at] = d


def _nbytes(arrays: Sequence[Any]) -> int:
    return sum(a.nbytes for a in arrays if isinstance(a, np.ndarray))


def _gathered(client: Any, futures: List[Any]) -> List[Any]:
    """The results of `futures`, which it empties. On an error only these awaited tasks, which
    nothing depends on, are cancelled: the scheduler does not take the cancel of a task whose
    dependents were released. The others are released with their futures."""
    try:
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        futures.clear()


def _start(x: np.ndarray) -> Stepped:
    m = x.shape[0]
    label = np.full(m, ROOT_LABEL, dtype=np.int64)
    return (x, label, np.full((m, 2), -1, dtype=np.int32), np.zeros((m, 2))), ()


def _taken_out(label: np.ndarray, taken: np.ndarray) -> np.ndarray:
    """The labels with the points `taken` out of the lists, a copy when any is."""
    if taken.size == 0:
        return label
    label = label.copy()
    label[taken] = -1
    return label


def _partition(
    stepped: Stepped,
    taken: np.ndarray,
    first: int,
    metric: str,
    tol: float,
    plan: Tuple[np.ndarray, np.ndarray, np.ndarray],
) -> Stepped:
    """One level's partitions over a chunk, the points `taken` first out of the lists: its new
    state, and what the driver reads."""
    x, label, vertex, value = stepped[0]
    steps, pairs, extra = plan
    steps = steps.copy()
    rows = steps[:, 6:9]
    # The triple's rows follow the chunk's own.
    steps[:, 6:9] = np.where(rows >= 0, rows + x.shape[0], -1)
    out = _core.partition_chunk(
        np.vstack([x, extra]),
        first,
        metric,
        tol,
        _taken_out(label, taken),
        vertex,
        value,
        steps,
        pairs,
    )
    return (x, *out[:3]), out[3:]


def _merge(
    stepped: Stepped,
    taken: np.ndarray,
    first: int,
    metric: str,
    step: int,
    steiner: int,
    into: int,
    row: np.ndarray,
    before: np.ndarray,
) -> Stepped:
    """A chunk's cells after point `into` took the hub's place in step `step`, the points
    `taken` first out of the lists."""
    x, label, vertex, value = stepped[0]
    out = _core.merge_chunk(
        np.vstack([x, row[None, :]]),
        first,
        metric,
        _taken_out(label, taken),
        vertex,
        value,
        step,
        steiner,
        into,
        x.shape[0],
        before,
    )
    return (x, *out[:3]), out[3:]


def _read(stepped: Stepped, local: np.ndarray) -> Tuple[np.ndarray, ...]:
    """The coordinates and held cells of the chunk's points `local`."""
    x, _, vertex, value = stepped[0]
    return x[local], vertex[local], value[local]


def _piece(
    stepped: Stepped, taken: np.ndarray, first: int, labels: np.ndarray
) -> Tuple[np.ndarray, ...]:
    """The chunk's points of the handed zones `labels`, the points `taken` out of the lists:
    labels, ids, coordinates and held cells. The zone task sorts its pieces by label."""
    x, label, vertex, value = stepped[0]
    label = _taken_out(label, taken)
    at = np.flatnonzero(np.isin(label, labels))
    return label[at], at + first, x[at], vertex[at], value[at]


def _second(stepped: Stepped) -> Tuple[np.ndarray, ...]:
    return stepped[1]


def _same(result: Any) -> Any:
    return result


class _Working:
    """The working distances among the vertices the calling process knows, read as the
    construction reads them: cells by pair, and coordinates of points."""

    def __init__(self, n: int, metric: str):
        self.n, self.metric = n, metric
        self.cells: Dict[Tuple[int, int], float] = {}
        self.rows: Dict[int, np.ndarray] = {}

    def get(self, u: int, v: int) -> float:
        if u == v:
            return 0.0
        key = (min(u, v), max(u, v))
        if key in self.cells:
            return self.cells[key]
        if u < self.n and v < self.n:
            both = np.vstack([self.rows[u], self.rows[v]])
            at = np.arange(2, dtype=np.int64)
            return float(_core.point_pair_distances(both, at[:1], at[1:], self.metric)[0])
        return 0.0

    def set(self, u: int, v: int, value: float) -> None:
        if u != v:
            self.cells[(min(u, v), max(u, v))] = value

    def keep(
        self,
        wanted: Sequence[np.ndarray],
        reads: Sequence[Tuple[np.ndarray, ...]],
        cells: bool = True,
    ) -> None:
        """The points `wanted` (by chunk), read and taken out of the lists, bring their
        coordinates here and, with `cells`, their held cells."""
        for ids, (rows, vertex, value) in zip(wanted, reads):
            for k, v in enumerate(ids):
                self.rows[int(v)] = rows[k]
                if cells:
                    for u, held in zip(vertex[k], value[k]):
                        if u >= 0:
                            self.set(int(v), int(u), float(held))

    def place(self, triples: Sequence[Tuple[int, int, int]], tol: float) -> List[Tuple[int, int]]:
        """The triples' hubs in turn, as the zoned construction places them, their cells
        written here. Per triple, its hub and, when a vertex of the triple took the hub's
        place, the Steiner id it replaced (else -1)."""
        placed = []
        for t in triples:
            hub, replaced = self.n + t[2], -1
            for k in range(3):
                side, one, other = t[k], t[1 if k == 0 else 0], t[1 if k == 2 else 2]
                if side == hub:
                    continue
                product = (self.get(side, one) + self.get(side, other)) - self.get(one, other)
                self.set(hub, side, product * 0.5)
                if abs(self.get(hub, side)) < tol and replaced < 0:
                    for j in range(k + 1):
                        self.set(hub, t[j], 0.0)
                    hub, replaced = side, hub
            placed.append((hub, replaced))
        return placed

    def part(self, triples: Sequence[Tuple[int, int, int]], fresh: Set[int]) -> "_Working":
        """What placing `triples` reads here, all but the points `fresh` bring."""
        part = _Working(self.n, self.metric)
        for t in triples:
            ids = sorted({*t, self.n + t[2]})
            for i, u in enumerate(ids):
                if u < self.n and u not in fresh:
                    part.rows[u] = self.rows[u]
                for v in ids[i + 1 :]:
                    if (u, v) in self.cells:
                        part.cells[(u, v)] = self.cells[(u, v)]
        return part


#: A step of a level as its table row starts: its label, id and triple.
StepRow = Tuple[int, int, Tuple[int, int, int]]


def _level_plan(
    work: _Working, steps: Sequence[StepRow], hubs: Sequence[int]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """What a level's partitions take: its steps' table, the cells among each triple and the
    coordinates of the triples' points."""
    vertices = sorted({v for _, _, t in steps for v in t if v < work.n})
    row_of = {v: k for k, v in enumerate(vertices)}
    extra = np.vstack([work.rows[v] for v in vertices])
    table = np.array(
        [
            [label, step, *t, hub, *(row_of.get(v, -1) for v in t)]
            for (label, step, t), hub in zip(steps, hubs)
        ],
        dtype=np.int64,
    )
    pairs = np.array(
        [[work.get(a, b), work.get(b, c), work.get(c, a)] for _, _, (a, b, c) in steps]
    )
    return table, pairs, extra


def _plan(
    work: _Working,
    steps: Sequence[StepRow],
    tol: float,
    wanted: Sequence[np.ndarray],
    *reads: Tuple[np.ndarray, ...],
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A level's plan placed on a worker, as the calling process places it once it has read
    the points `wanted` (by chunk) itself."""
    work.keep(wanted, reads)
    placed = work.place([t for _, _, t in steps], tol)
    return _level_plan(work, steps, [hub for hub, _ in placed])


class _Step:
    """A step over the chunks: its id, the label of its points, its list in order, its triple,
    its stream key, the chunks that may hold points of its list, and its hub once placed."""

    def __init__(
        self,
        label: int,
        points: np.ndarray,
        triple: Tuple[int, int, int],
        key: int,
        chunks: np.ndarray,
    ):
        self.id = 0
        self.label, self.points, self.triple, self.key = label, points, triple, key
        self.chunks = chunks
        self.hub = 0
        self.merged = False
        # Once a point took the hub's place: the Steiner id it replaced, and the points the
        # partition recorded before it.
        self.steiner = 0
        self.before = np.zeros(0, dtype=np.int32)


class _ChunkedRun:
    """The seeded zoned construction with the steps above `zone_points` points run over the
    chunks of `X`. This process holds the lists' order, the triples, the cells among their
    vertices, the coordinates of the points that became triple vertices, and the tree these
    steps make."""

    def __init__(self, chunks: _Chunks, metric: str, tol: float, seed: int, zone_points: int):
        self.client, self.metric, self.tol, self.seed = chunks.client, metric, tol, seed
        self.zone_points = zone_points
        self.n, self.dim, self.offsets = chunks.n, chunks.dim, chunks.offsets
        # Each point's chunk, looked up rather than searched for: the lists hold 10 times
        # the points over a run's levels.
        count = len(chunks.blocks)
        self.chunk_index = np.repeat(
            np.arange(count, dtype=np.min_scalar_type(count)), np.diff(self.offsets)
        )
        self.states = [self.client.submit(_start, block, pure=False) for block in chunks.blocks]
        # Per chunk, the points taken out of the lists since its last task that changed it.
        self.taken: List[List[np.ndarray]] = [[] for _ in chunks.blocks]
        self.work = _Working(self.n, metric)
        self.tree: Dict[int, Set[int]] = {}
        self.detached: List[Tuple[int, int]] = []
        self.handed: List[_Step] = []
        self.next_id = 1
        self.stats = {
            "top_steps": 0,
            "listed_points": 0,
            "levels": 0,
            "hub_merges": 0,
            "chunk_tasks": 0,
            "chunk_bytes": 0,
        }

    # The tree of these steps, edited as the construction edits its graph.
    def link(self, u: int, v: int) -> None:
        if u != v:
            self.tree.setdefault(u, set()).add(v)
            self.tree.setdefault(v, set()).add(u)

    def unlink(self, u: int, v: int) -> None:
        self.tree.get(u, set()).discard(v)
        self.tree.get(v, set()).discard(u)

    def retract(self, u: int, v: int) -> None:
        if u == v or not self.tree.get(v):
            return
        for c in list(self.tree[v]):
            if c != u:
                self.unlink(c, v)
                self.link(c, u)
        self.unlink(u, v)
        del self.tree[v]

    def construct(self) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
        if self.n == 2:
            # No triple to start from: the one edge, as the construction gives it.
            self.fetch([0, 1])
            self.states = []
            return np.array([[0, 1]]), np.array([max(self.work.get(0, 1), 0.0)]), self.stats
        start = time.perf_counter()
        try:
            key = _core.root_stream_key(self.seed)
            ids = _core.stream_shuffle(np.arange(self.n, dtype=np.int32), key)
            triple = (int(ids[-1]), int(ids[-2]), int(ids[-3]))
            self.fetch(triple)
            everywhere = np.arange(len(self.states))
            level = [_Step(ROOT_LABEL, ids[:-3], triple, key, everywhere)]
            partitioned = self.partition(level, [])
            while True:
                level, fresh = self.next_level(level, partitioned)
                if not level:
                    break
                partitioned = self.partition(level, fresh)
            if fresh:
                self.fetch(fresh)
            futures = self.handed_zones()
            split = time.perf_counter()
            results = _gathered(self.client, futures)
        finally:
            # Released, the chunks' tasks are forgotten by the cluster.
            self.states = []
        ran = time.perf_counter()
        # The tree does not depend on the parts' order, nor on which thread ran which zone.
        parts: List[Part] = [self.top_part()] + [part for task in results for part in task]
        pairs, lengths = _core.stitch_zones(self.n, parts)
        self.stats["returned_bytes"] = sum(_nbytes(part) for part in parts[1:])
        self.stats["split_ms"] = round(1000 * (split - start))
        self.stats["zones_ms"] = round(1000 * (ran - split))
        self.stats["stitch_ms"] = round(1000 * (time.perf_counter() - ran))
        return pairs, lengths, self.stats

    def keep_states(self, chunks: np.ndarray, futures: List[Any]) -> None:
        """The chunks' new states. Kept here, so that no frame the gather may raise through
        holds a future of the run."""
        for c, future in zip(chunks, futures):
            self.states[c] = future

    def pending(self, c: int) -> np.ndarray:
        """The points taken out of chunk c's lists that its next task takes out."""
        taken = np.concatenate(self.taken[c] + [np.zeros(0, dtype=np.int64)])
        self.taken[c] = []
        return taken

    def on_chunks(self, chunks: np.ndarray, call: Any, args: Any) -> List[Any]:
        """call(state, taken, *args(c)) on each chunk c: its new state is kept, its results
        returned."""
        # One map a layer: a batch of tasks goes to the scheduler in one message.
        per_chunk = [(self.pending(int(c)), *args(c)) for c in chunks]
        stepped = self.client.map(
            call, [self.states[c] for c in chunks], *zip(*per_chunk), pure=False
        )
        self.keep_states(chunks, stepped)
        futures = self.client.map(_second, stepped, pure=False)
        stepped = []
        results = _gathered(self.client, futures)
        self.stats["chunk_tasks"] += len(chunks)
        self.stats["chunk_bytes"] += sum(_nbytes(r) for r in results)
        return results

    def reads(self, ids: Sequence[int]) -> Tuple[List[Any], List[np.ndarray]]:
        """Takes points out of the chunks' lists: tasks reading their coordinates and held
        cells, and the points each reads."""
        wanted = np.unique(np.asarray(ids, dtype=np.int64))
        owner = self.chunk_index[wanted]
        chunks = np.flatnonzero(np.bincount(owner, minlength=len(self.taken)))
        wanted_by_chunk = [wanted[owner == c] for c in chunks]
        local = [w - self.offsets[c] for c, w in zip(chunks, wanted_by_chunk)]
        for c, at in zip(chunks, local):
            self.taken[c].append(at)
        futures = self.client.map(_read, [self.states[c] for c in chunks], local, pure=False)
        self.stats["chunk_tasks"] += len(chunks)
        return futures, wanted_by_chunk

    def keep(
        self,
        wanted: Sequence[np.ndarray],
        reads: Sequence[Tuple[np.ndarray, ...]],
        cells: bool = True,
    ) -> None:
        """The points read bring their coordinates here and, with `cells`, their held cells."""
        self.stats["chunk_bytes"] += sum(_nbytes(r) for r in reads)
        self.work.keep(wanted, reads, cells)

    def fetch(self, ids: Sequence[int], cells: bool = True) -> None:
        """Takes points out of the chunks' lists, their coordinates and (with `cells`) their
        held cells brought here."""
        futures, wanted = self.reads(ids)
        self.keep(wanted, _gathered(self.client, futures), cells)

    def partition(self, level: List[_Step], fresh: Sequence[int]) -> List[Tuple[np.ndarray, ...]]:
        """A level's partitions over the chunks, its hubs placed: the chunks' results. The
        points `fresh` leave the lists first, in the same round: tasks read them, one task
        places the hubs from them and what this process knows for the partitions, and this
        process places them the same way once it has them."""
        self.stats["top_steps"] += len(level)
        self.stats["listed_points"] += sum(len(s.points) for s in level)
        self.stats["levels"] += 1
        steps = [(s.label, s.id, s.triple) for s in level]
        triples = [s.triple for s in level]
        reads: List[Any] = []
        wanted: List[np.ndarray] = []
        if fresh:
            reads, wanted = self.reads(fresh)
            fresh_ids = {int(v) for w in wanted for v in w}
            plan: Any = self.client.submit(
                _plan,
                self.work.part(triples, fresh_ids),
                steps,
                self.tol,
                wanted,
                *reads,
                pure=False,
            )
        else:
            placed = self.work.place(triples, self.tol)
            plan = _level_plan(self.work, steps, [hub for hub, _ in placed])
        chunks = _spanned(level)
        per_chunk = [(self.pending(int(c)), int(self.offsets[c])) for c in chunks]
        stepped = self.client.map(
            _partition,
            [self.states[c] for c in chunks],
            *zip(*per_chunk),
            metric=self.metric,
            tol=self.tol,
            plan=plan,
            pure=False,
        )
        self.keep_states(chunks, stepped)
        futures = self.client.map(_second, stepped, pure=False)
        count = len(futures)
        # The reads come back through tasks of their own: the plan depends on the reads, and
        # only what nothing depends on is gathered (and cancelled on an error).
        futures += self.client.map(_same, reads, pure=False)
        plan, stepped, reads = None, [], []
        gathered = _gathered(self.client, futures)
        results = gathered[:count]
        self.stats["chunk_tasks"] += len(chunks)
        self.stats["chunk_bytes"] += sum(_nbytes(r) for r in results)
        if fresh:
            self.keep(wanted, gathered[count:])
            placed = self.work.place(triples, self.tol)
        for step, (hub, replaced) in zip(level, placed):
            for v in step.triple:
                self.link(self.n + step.triple[2], v)
            if replaced >= 0:
                self.retract(hub, replaced)
            step.hub, step.merged = hub, replaced >= 0
        return results

    def next_level(
        self, level: List[_Step], results: List[Tuple[np.ndarray, ...]]
    ) -> Tuple[List[_Step], List[int]]:
        """Each step's zones from its partition's results: the next level's steps, the zones
        handed off, and the points that leave the lists."""
        chunks = _spanned(level)
        count = len(self.states)
        zone = np.full(self.n, 255, dtype=np.uint8)
        for c, result in zip(chunks, results):
            zone[self.offsets[c] : self.offsets[c + 1]] = result[0]
        candidates = np.concatenate([r[1] for r in results])
        candidate_cells = np.concatenate([r[2] for r in results])
        nearest = _nearest(results, range(len(level)))
        actions = []
        spans: List[np.ndarray] = []
        for k, step in enumerate(level):
            # Each zone's points in the list's order, and the chunks each zone spans.
            zones, span = _core.split_listed(step.points, zone, self.chunk_index, count)
            spans.append(span)
            mine = candidates[:, 1] == k
            if mine.any() and not step.merged:
                zones[0] = self.merge_hub(
                    step, zones[0], candidates[mine, 0], candidate_cells[mine]
                )
                nearest.update({(k, z): v for (_, z), v in self.merged_nearest(step).items()})
            actions.append(zones)
        return self.zone_actions(level, actions, spans, nearest)

    def merge_hub(
        self, step: _Step, zone: np.ndarray, candidates: np.ndarray, cells: np.ndarray
    ) -> np.ndarray:
        """The first point of the list that coincides with the hub takes its place, as the
        construction's partition merges it; returns zone 0 without it."""
        first = int(np.nonzero(np.isin(step.points, candidates))[0][0])
        w = int(step.points[first])
        own = cells[np.nonzero(candidates == w)[0][0]]
        r, t = step.hub, step.triple
        for v, cell in zip(t, own):
            self.work.set(w, v, self.work.get(r, v) if v >= self.n else float(cell))
        for v in t:
            self.work.set(r, v, 0.0)
        self.retract(w, r)
        step.hub, step.merged = w, True
        self.stats["hub_merges"] += 1
        self.fetch([w], cells=False)
        step.before = step.points[:first]
        step.steiner = r
        return zone[zone != w]

    def merged_nearest(self, step: _Step) -> Dict[Tuple[int, int], Tuple[float, np.ndarray]]:
        """The points nearest the new hub in the step's second-kind zones, over the chunks."""
        owner = self.chunk_index[step.points]
        chunks = np.unique(owner)
        before_owner = self.chunk_index[step.before]
        results = self.on_chunks(
            chunks,
            _merge,
            lambda c: (
                int(self.offsets[c]),
                self.metric,
                step.id,
                step.steiner,
                step.hub,
                self.work.rows[step.hub],
                step.before[before_owner == c].astype(np.int32),
            ),
        )
        return _nearest(results, [0])

    def zone_actions(
        self,
        level: List[_Step],
        actions: List[List[np.ndarray]],
        spans: List[np.ndarray],
        nearest: Dict[Tuple[int, int], Tuple[float, np.ndarray]],
    ) -> Tuple[List[_Step], List[int]]:
        """Each step's zones in the construction's order: a single point is linked, a larger
        zone leads to a step, run on the next level or handed off. Returns the next level and
        the points that leave the lists."""
        nxt: List[_Step] = []
        singles: List[Tuple[int, int]] = []
        children: List[_Step] = []
        for k, (step, zones) in enumerate(zip(level, actions)):
            x, y, z = step.triple
            for zone in ACTIONS:
                points = zones[zone]
                if len(points) == 0:
                    continue
                key = _core.stream_key(step.key, zone)
                side = (step.hub, z, z, x, x, y, y)[zone]
                if zone in (0, 1, 3, 5):
                    if len(points) == 1:
                        self.link(int(points[0]), side)
                        singles.append((int(points[0]), side))
                        continue
                    points = _core.stream_shuffle(points, key)
                    triple = (side, int(points[-1]), int(points[-2]))
                    rest = points[:-2]
                else:
                    ties = nearest[(k, zone)][1]
                    at = int(np.nonzero(np.isin(points, ties))[0][0])
                    triple = (side, step.hub, int(points[at]))
                    rest = np.delete(points, at)
                    if side != step.hub and step.hub not in self.tree.get(side, ()):
                        self.detached.append((min(side, step.hub), max(side, step.hub)))
                    else:
                        self.unlink(side, step.hub)
                child = _Step(8 * step.id + zone, rest, triple, key, np.flatnonzero(spans[k][zone]))
                children.append(child)
                if len(rest) > self.zone_points:
                    child.id = self.next_id
                    self.next_id += 1
                    nxt.append(child)
                else:
                    self.handed.append(child)
        # The points that leave the lists: single points and the children's new triple vertices.
        fresh = [w for w, _ in singles]
        for child in children:
            first_kind = child.label % 8 in (0, 1, 3, 5)
            fresh.extend(child.triple[1:] if first_kind else child.triple[2:])
        return nxt, fresh

    def handed_zones(self) -> List[Any]:
        """The handed zones' tasks: zones packed into tasks of at most about `TASK_POINTS`
        points, at least one a worker, each task given, by every chunk its zones span, that
        chunk's points of them. Each task returns its threads' parts."""
        handed = sum(len(z.points) for z in self.handed)
        workers = max(1, len(self.client.nthreads()))
        count = min(len(self.handed), max(-(-handed // TASK_POINTS), workers))
        # The largest zone first to the least held task, so that the tasks end together; every
        # task gets a zone, those of two points (none listed) too.
        load = [(0, 0, t) for t in range(count)]
        tasks: List[List[_Step]] = [[] for _ in range(count)]
        shipped = 0
        for k in sorted(range(len(self.handed)), key=lambda k: -len(self.handed[k].points)):
            zone = self.handed[k]
            held, zones, t = heapq.heappop(load)
            tasks[t].append(zone)
            heapq.heappush(load, (held + len(zone.points), zones + 1, t))
            shipped += len(zone.points) * (8 * self.dim + 32)
        specs = [[self.zone_spec(zone) for zone in task] for task in tasks]
        shipped += sum(_nbytes(spec) for task in specs for spec in task)
        # One layer of piece tasks, (task, chunk) by (task, chunk), then one of zone tasks.
        taken = [self.pending(c) for c in range(len(self.states))]
        which, calls = [], []
        for t, task in enumerate(tasks):
            labels = np.array(sorted(zone.label for zone in task), dtype=np.int64)
            for c in _spanned(task):
                which.append(t)
                calls.append((self.states[c], taken[c], int(self.offsets[c]), labels))
        pieces = self.client.map(_piece, *zip(*calls), pure=False) if calls else []
        by_task: List[List[Any]] = [[] for _ in tasks]
        for t, piece in zip(which, pieces):
            by_task[t].append(piece)
        pieces = []
        self.stats["handed_zones"] = len(self.handed)
        self.stats["zone_tasks"] = len(tasks)
        self.stats["handed_points"] = sum(len(z.points) for z in self.handed)
        self.stats["shipped_bytes"] = shipped
        if not tasks:
            return []
        return self.client.map(
            _run_zones,
            [self.n] * len(tasks),
            [self.metric] * len(tasks),
            [self.tol] * len(tasks),
            specs,
            [[zone.label for zone in task] for task in tasks],
            by_task,
            [-(-len(tasks) // workers)] * len(tasks),
            pure=False,
        )

    def zone_spec(self, zone: _Step) -> Tuple[Any, ...]:
        """What a handed zone takes from here: its points in order, triple, key, the cells
        among its triple, and the coordinates of the points its triple names."""
        distinct = sorted(set(zone.triple))
        pairs = [(u, v) for i, u in enumerate(distinct) for v in distinct[i + 1 :]]
        cell_ids = np.array(pairs, dtype=np.int32).reshape(-1, 2)
        cell_values = np.array([self.work.get(u, v) for u, v in pairs], dtype=np.float64)
        others = sorted({u if u < self.n else u - self.n for u in distinct})
        rows = np.vstack([self.work.rows[u] for u in others])
        return (
            zone.points.astype(np.int32),
            zone.triple,
            zone.key,
            cell_ids,
            cell_values,
            np.array(others, dtype=np.int32),
            rows,
        )

    def top_part(self) -> Part:
        """The part of the steps run over the chunks: the edges held, with their lengths, and
        the edges cut that a handed zone holds."""
        edges = [(k, v) for k in sorted(self.tree) for v in sorted(self.tree[k]) if v > k]
        lengths = np.array([self.work.get(k, v) for k, v in edges], dtype=np.float64)
        lengths[lengths < 0.0] = 0.0
        return (
            np.array(edges, dtype=np.int64).reshape(-1, 2),
            lengths,
            np.array(self.detached, dtype=np.int64).reshape(-1, 2),
        )


def _spanned(steps: Sequence[_Step]) -> np.ndarray:
    """The chunks that may hold points of the steps' lists."""
    return np.unique(np.concatenate([s.chunks for s in steps]))


def _nearest(
    results: Sequence[Tuple[np.ndarray, ...]], steps: Sequence[int]
) -> Dict[Tuple[int, int], Tuple[float, np.ndarray]]:
    """Per step and second-kind zone, the least cell with the hub over the chunks and the
    points that have it."""
    nearest = {}
    for k in steps:
        for slot, zone in enumerate((2, 4, 6)):
            least = min(float(r[3][k, slot]) for r in results)
            ties = [
                r[4][(r[4][:, 0] == k) & (r[4][:, 1] == slot), 2]
                for r in results
                if r[3][k, slot] == least
            ]
            nearest[(k, zone)] = (least, np.concatenate(ties) if ties else np.zeros(0))
    return nearest


def _run_zones(
    n: int,
    metric: str,
    tol: float,
    specs: List[Tuple[Any, ...]],
    labels: List[int],
    pieces: List[Tuple[np.ndarray, ...]],
    share: int,
) -> List[Part]:
    """The parts of a task's zones, on a worker, from the pieces of the chunks they span. A
    worker runs up to `share` of the run's zone tasks at once: each takes that share of its
    threads. A zone that holds more than a thread's share of the task's points runs on all of
    them, one such zone after another; the others run side by side, one thread each, as a
    zone alone keeps its cells without the locks that threads sharing them take."""
    # A zone of two points leaves none beside its triple; its step still places a hub.
    empty = (
        np.zeros(0, np.int64),
        np.zeros(0, np.int64),
        specs[0][6][:0],
        np.zeros((0, 2), np.int32),
        np.zeros((0, 2)),
    )
    label, ids, rows, vertex, value = (np.concatenate(a) for a in zip(empty, *pieces))
    order = np.argsort(label, kind="stable")
    label, ids, rows, vertex, value = (a[order] for a in (label, ids, rows, vertex, value))

    def run(k: int, threads: int) -> List[Part]:
        points, triple, key, pair_ids, pair_values, others, other_rows = specs[k]
        a, b = np.searchsorted(label, [labels[k], labels[k] + 1])
        held = vertex[a:b] >= 0
        point_of = np.broadcast_to(ids[a:b, None], held.shape)
        cell_ids = np.vstack([pair_ids, np.stack([vertex[a:b][held], point_of[held]], axis=1)])
        cell_values = np.concatenate([pair_values, value[a:b][held]])
        zone: Zone = (points, triple, key)
        # The zone's points in any order, then the points its triple names.
        return _core.construct_zones(
            np.vstack([rows[a:b], other_rows]),
            n,
            metric,
            tol,
            np.concatenate([ids[a:b], others]).astype(np.int32),
            cell_ids.astype(np.int32),
            cell_values,
            [zone],
            threads,
        )

    threads = max(1, _worker_threads() // share)
    total = sum(len(spec[0]) for spec in specs)
    large = {k for k, spec in enumerate(specs) if threads > 1 and len(spec[0]) * threads > total}
    parts = [part for k in sorted(large) for part in run(k, threads)]
    small = [k for k in range(len(specs)) if k not in large]
    # The native runs let go of the interpreter's lock.
    with ThreadPoolExecutor(max_workers=max(1, min(threads, len(small)))) as pool:
        for result in pool.map(lambda k: run(k, 1), small):
            parts.extend(result)
    return parts


def _worker_threads() -> int:
    """The threads of the worker this task runs on."""
    try:
        return int(dd.get_worker().state.nthreads)
    except ValueError:
        return 1
