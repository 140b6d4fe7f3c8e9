"""`embed_points` on a dask.distributed cluster: the construction of `kelvaran.embed_points`
split by its zones, every zone of at most `ZONE_POINTS` points run as part of a task on a
worker, for the identical tree.

The seeded construction draws each step from a stream keyed by the seed, its parent's key and
its zone, gives each step the hub id N + (its z) and renumbers the Steiner ids at the end, so
its tree does not depend on where or in which order zones run. Here the steps above the
threshold run in the calling process (`_core.split_zones`); each zone below it leaves with its
points' coordinates and the cells its steps read (the cells of its triple with its points and
with each other), zones are packed into tasks of about `ZONE_POINTS` points, each task runs its
zones natively (`_core.construct_zone`), and the parts are stitched and renumbered
(`_core.stitch_zones`). With `refine`, the sampled fit then runs in the calling process, as
`kelvaran.embed_points` runs it.

Needs the `distributed` extra: pip install "kelvaran[distributed]".
"""

import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _core
from ._base import available_cores
from ._deps import require
from ._embed import points_plan, run
from .tree import Tree

da = require("dask.array", "for kelvaran.distributed")
dd = require("distributed", "for kelvaran.distributed")

#: The largest zone that runs as one piece on a worker, and the points a task is packed to.
#: A task holds about 1.1 kB a point, what it was sent and its run's cells (measured, see
#: docs/distributed.md), so 2**16 points take some 71 MB on a worker. The steps of larger
#: zones run in the calling process.
ZONE_POINTS = 1 << 16

#: What one handed zone crosses to a worker: coordinates of its ids' points, then the zone as
#: `_core.split_zones` gives it.
Zone = Tuple[np.ndarray, np.ndarray, np.ndarray, Tuple[int, int, int], int, np.ndarray, np.ndarray]
Part = Tuple[np.ndarray, np.ndarray, np.ndarray]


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
        which they run. The sampled fit of `refine` runs in the calling process.

    `Tree.stats` says how the run went: the steps run in this process, the zones handed off,
    the tasks they made, the points they held, the bytes of arrays shipped to the workers and
    back, and the milliseconds of the split (the steps above the threshold), of the tasks and
    of the stitch. An error in any task stops the run with that error, the other tasks
    cancelled. Raises ValueError for what is not a 2-D dask array or when there is no client.
    """
    if not isinstance(X, da.Array):
        raise ValueError(
            f"X must be a dask.array.Array of coordinates; got {type(X).__name__} "
            f"(kelvaran.embed_points takes arrays in memory)"
        )
    if X.ndim != 2:
        raise ValueError(f"coordinates must be an (N, d) array; got {X.ndim} dimensions")
    if client is None:
        try:
            client = dd.default_client()
        except ValueError:
            raise ValueError(
                "no dask client: pass client=distributed.Client(...) or start one first"
            ) from None
    coordinates = client.compute(X).result()
    plan = points_plan(
        coordinates,
        metric=metric,
        tol=tol,
        labels=None,
        trials=1,
        seed=seed,
        n_jobs=1,
        refine=refine,
        topology="divisive",
        score="distortion",
        distances="on_demand",
    )
    points, point_metric = plan.points, plan.point_metric
    assert points is not None  # a plan of points holds them

    def construct(tol: float, seed: int, _: int) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
        return _construct_on(client, points, point_metric, tol, seed)

    plan.construct = construct
    return run(plan)


def _construct_on(
    client: Any, X: np.ndarray, metric: str, tol: float, seed: int
) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
    n = X.shape[0]
    start = time.perf_counter()
    top, zones, steps = _core.split_zones(
        X, metric, tol, seed, ZONE_POINTS, n_threads=available_cores()
    )
    split = time.perf_counter()
    tasks = _packed(X, zones, ZONE_POINTS)
    futures = [
        client.submit(_run_zones, n, metric, tol, data, pure=False)
        for data in client.scatter(tasks)
    ]
    try:
        results = client.gather(futures)
    finally:
        client.cancel(futures)
    ran = time.perf_counter()
    parts: List[Part] = [top]
    for result in results:
        parts.extend(result)
    pairs, lengths = _core.stitch_zones(n, parts)
    stats = {
        "top_steps": steps,
        "handed_zones": len(zones),
        "zone_tasks": len(tasks),
        "handed_points": sum(len(z[1]) for z in zones),
        "shipped_bytes": sum(_nbytes(zone) for task in tasks for zone in task),
        "returned_bytes": sum(_nbytes(part) for part in parts[1:]),
        "split_ms": round(1000 * (split - start)),
        "zones_ms": round(1000 * (ran - split)),
        "stitch_ms": round(1000 * (time.perf_counter() - ran)),
    }
    return pairs, lengths, stats


def _nbytes(arrays: Sequence[Any]) -> int:
    return sum(a.nbytes for a in arrays if isinstance(a, np.ndarray))


def _packed(X: np.ndarray, zones: Sequence[Any], size: int) -> List[List[Zone]]:
    """The zones in their order, with their coordinates, in tasks of about `size` points."""
    tasks: List[List[Zone]] = []
    task: List[Zone] = []
    held = 0
    for ids, points, triple, key, cell_ids, cell_values in zones:
        task.append((X[ids], ids, points, triple, key, cell_ids, cell_values))
        held += len(ids)
        if held >= size:
            tasks.append(task)
            task, held = [], 0
    if task:
        tasks.append(task)
    return tasks


def _run_zones(n: int, metric: str, tol: float, zones: List[Zone]) -> List[Part]:
    """The parts of a task's zones, on a worker."""
    return [_run_zone(n, metric, tol, zone) for zone in zones]


def _run_zone(n: int, metric: str, tol: float, zone: Zone) -> Part:
    x, ids, points, triple, key, cell_ids, cell_values = zone
    return _core.construct_zone(x, n, metric, tol, ids, points, triple, key, cell_ids, cell_values)
