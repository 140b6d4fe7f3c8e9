"""kelvaran.distributed.embed_points on a LocalCluster of this process: the local tree, bit for
bit, an error in a task, and refusals."""

import contextvars
import time
from concurrent.futures import ThreadPoolExecutor

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kelvaran
import kelvaran.distributed as kd
from kelvaran import _core
from kelvaran._base import DEFAULT_PAIRS

#: No run of these tests takes more than this many seconds, however the cluster stands.
BOUND = 120


@pytest.fixture(scope="module")
def client():
    # Two threads a worker: a zone task runs its zones side by side.
    with LocalCluster(
        n_workers=2, threads_per_worker=2, processes=False, dashboard_address=":0"
    ) as cluster:
        with Client(cluster, set_as_default=False, timeout=BOUND) as c:
            yield c


def bounded(call, *args, **kwargs):
    """call(*args, **kwargs) in this context (its current client), failing the test when it
    runs longer than BOUND seconds."""
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        context = contextvars.copy_context()
        return pool.submit(context.run, call, *args, **kwargs).result(timeout=BOUND)
    finally:
        pool.shutdown(wait=False)


def cloud(n, d, kind, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "grid":
        # Coincident points and equal distances: hubs merge into points.
        return rng.integers(0, 3, size=(n, d)).astype(np.float64)
    return rng.standard_normal((n, d)) * 1e3


CASES = [
    # n, d, kind, metric, chunks, zone points
    (700, 3, "normal", "euclidean", 100, 16),
    (700, 3, "normal", "cosine", ((300, 400), (1, 2)), 64),
    (500, 2, "grid", "manhattan", 128, 8),
    (500, 4, "grid", "euclidean", 500, 1000),
]


@pytest.mark.parametrize("n, d, kind, metric, chunks, zone_points", CASES)
def test_the_cluster_gives_the_local_tree(
    client, monkeypatch, n, d, kind, metric, chunks, zone_points
):
    monkeypatch.setattr(kd, "ZONE_POINTS", zone_points)
    X = cloud(n, d, kind)
    for seed in (1, 2, 77):
        got = bounded(
            kd.embed_points,
            da.from_array(X, chunks=chunks),
            client=client,
            metric=metric,
            seed=seed,
            refine=False,
        )
        local = kelvaran.embed_points(
            X, metric=metric, seed=seed, topology="divisive", refine=False, distances="on_demand"
        )
        assert got.edges == local.edges, seed
        assert got.stats["handed_points"] <= n - 3
        if zone_points < n // 4:
            assert got.stats["zone_tasks"] > 1


def both_ways(client, X, chunks, seed):
    """The cluster's tree of X in `chunks` and the local run's, for `seed`."""
    got = bounded(
        kd.embed_points, da.from_array(X, chunks=chunks), client=client, seed=seed, refine=False
    )
    local = kelvaran.embed_points(
        X, seed=seed, topology="divisive", refine=False, distances="on_demand"
    )
    return got, local


def test_more_zone_tasks_than_workers_give_the_local_tree(client, monkeypatch):
    # Each worker then runs several zone tasks at once, each on its share of the threads.
    monkeypatch.setattr(kd, "ZONE_POINTS", 16)
    monkeypatch.setattr(kd, "TASK_POINTS", 40)
    got, local = both_ways(client, cloud(700, 3, "normal", seed=2), 150, 4)
    assert got.edges == local.edges
    assert got.stats["zone_tasks"] > 2 * len(client.nthreads())


def test_a_large_zone_runs_on_every_thread_of_its_worker(client, monkeypatch):
    # The root step's zones are handed off whole: the largest in a task runs on the worker's
    # threads, the smaller ones beside each other on one thread each.
    monkeypatch.setattr(kd, "ZONE_POINTS", 4000)
    runs = []
    construct = _core.construct_zones

    def spy(*args):
        runs.append((len(args[7][0][0]), args[8]))
        return construct(*args)

    monkeypatch.setattr(_core, "construct_zones", spy)
    got, local = both_ways(client, cloud(3000, 3, "normal", seed=5), 500, 2)
    assert got.edges == local.edges
    # Zones of 256 points or more are those a native pool shares out among its threads.
    assert any(points >= 256 and threads > 1 for points, threads in runs), runs
    assert any(threads == 1 for _, threads in runs), runs


CHUNKED = [
    # n, d, kind, metric, chunks, zone points, whether a point takes a hub's place
    (2000, 32, "normal", "euclidean", 250, 64, False),
    (1500, 24, "normal", "cosine", 400, 40, False),
    (1200, 3, "grid", "manhattan", 150, 16, True),
    (1200, 2, "grid", "euclidean", 1200, 30, False),
]


@pytest.mark.parametrize("n, d, kind, metric, chunks, zone_points, merged", CHUNKED)
def test_the_top_steps_run_over_the_chunks_as_the_native_run(
    client, n, d, kind, metric, chunks, zone_points, merged
):
    X = cloud(n, d, kind) / 1e3
    merges = 0
    for seed in (1, 5):
        gathered = []
        gather = client.gather

        def counting(futures, *args, **kwargs):
            results = gather(futures, *args, **kwargs)
            gathered.append(results)
            return results

        blocks = kd._Chunks(client, da.from_array(X, chunks=(chunks, d)), metric)
        run = kd._ChunkedRun(blocks, metric, 1e-9, seed, zone_points)
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(client, "gather", counting)
            pairs, lengths, stats = bounded(run.construct)
        want_pairs, want_lengths, _ = _core.construct_points(X, metric, 1e-9, seed)
        np.testing.assert_array_equal(pairs, want_pairs)
        np.testing.assert_array_equal(lengths, want_lengths)
        assert stats["levels"] >= 3 and stats["top_steps"] >= stats["levels"]
        assert stats["chunk_tasks"] >= 2 * stats["levels"]
        # The chunks send back a zone byte per point and level, and otherwise a small part of
        # the coordinates they hold; coincident points also send every point that ties.
        if kind == "normal":
            assert stats["chunk_bytes"] < stats["levels"] * n + X.nbytes // 4
        assert sum(len(g) for g in gathered) > stats["levels"]
        merges += stats["hub_merges"]
    assert (merges > 0) == merged


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int64])
def test_a_level_splits_its_lists_by_zone_whatever_the_chunk_index_type(dtype):
    rng = np.random.default_rng(0)
    zone = rng.integers(0, 7, 50).astype(np.uint8)
    chunk_of = (np.arange(50) // 10).astype(dtype)
    points = rng.permutation(50)[:40].astype(np.int32)
    if dtype == np.int64:
        with pytest.raises(ValueError, match="chunk_of must hold uint8, uint16 or uint32"):
            _core.split_listed(points, zone, chunk_of, 5)
        return
    zones, spans = _core.split_listed(points, zone, chunk_of, 5)
    for z in range(7):
        mine = [p for p in points.tolist() if zone[p] == z]
        assert zones[z].tolist() == mine
        assert spans[z].tolist() == [sum(p // 10 == c for p in mine) for c in range(5)]


def test_refine_fits_the_stitched_tree_as_the_local_run_does(client, monkeypatch):
    monkeypatch.setattr(kd, "ZONE_POINTS", 32)
    X = cloud(800, 3, "normal", seed=4)
    got = bounded(kd.embed_points, da.from_array(X, chunks=200), client=client, seed=5)
    local = kelvaran.embed_points(X, seed=5, topology="divisive", distances="on_demand")
    assert got.edges == local.edges
    assert (got.score, got.held_out, got.fit_pairs) == (
        local.score,
        local.held_out,
        local.fit_pairs,
    )
    assert (
        got.edges
        != kelvaran.embed_points(
            X, seed=5, topology="divisive", refine=False, distances="on_demand"
        ).edges
    )


def test_two_points_give_their_edge(client):
    X = np.array([[0.0, 1.0], [3.0, 5.0]])
    got = bounded(kd.embed_points, da.from_array(X, chunks=1), client=client, refine=False)
    assert got.edges == kelvaran.embed_points(X, topology="divisive", refine=False).edges


def test_the_default_client_serves_when_none_is_given(client):
    X = cloud(300, 2, "normal")
    with client.as_current():
        got = bounded(kd.embed_points, da.from_array(X, chunks=100), seed=3, refine=False)
    local = kelvaran.embed_points(X, seed=3, topology="divisive", refine=False)
    assert got.edges == local.edges


@pytest.mark.parametrize(
    "place, name, chunks, nth",
    [
        (_core, "construct_zones", 150, 2),
        (_core, "partition_chunk", 100, 5),
        # A later level, whose new triple vertices are read in the same round.
        (_core, "partition_chunk", 100, 14),
    ],
    ids=["zone task", "chunk task", "chunk task of a later level"],
)
def test_an_error_in_one_task_stops_the_run_with_that_error(
    client, monkeypatch, place, name, chunks, nth
):
    monkeypatch.setattr(kd, "ZONE_POINTS", 16)
    calls = []
    run_task = getattr(place, name)

    def failing(*args):
        calls.append(1)
        if len(calls) == nth:
            raise RuntimeError("task failed on purpose")
        return run_task(*args)

    # Patched where the tasks look it up, in this process's workers.
    monkeypatch.setattr(place, name, failing)
    X = cloud(600, 3, "normal")
    with pytest.raises(RuntimeError, match="task failed on purpose"):
        bounded(
            kd.embed_points, da.from_array(X, chunks=chunks), client=client, seed=1, refine=False
        )
    # Nothing of the run is left on the cluster, which serves the next run.
    deadline = time.monotonic() + BOUND
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    monkeypatch.setattr(place, name, run_task)
    got = bounded(
        kd.embed_points, da.from_array(X, chunks=chunks), client=client, seed=1, refine=False
    )
    assert got.edges == kelvaran.embed_points(X, seed=1, topology="divisive", refine=False).edges


def test_refuses_what_is_not_a_dask_array(client):
    with pytest.raises(ValueError, match="must be a dask.array.Array"):
        bounded(kd.embed_points, np.zeros((10, 2)), client=client)


def test_refuses_to_run_without_a_client():
    with pytest.raises(ValueError, match="no dask client"):
        kd.embed_points(da.zeros((10, 2), chunks=5))


def gathered_bytes(client, monkeypatch):
    """A list that sums the bytes of the arrays this process gathers from `client` from now
    on, through `Client.gather` and `Future.result` alike."""
    total = [0]
    gather = client._gather

    def nbytes(value):
        if isinstance(value, np.ndarray):
            return value.nbytes
        if isinstance(value, (list, tuple)):
            return sum(nbytes(v) for v in value)
        if isinstance(value, dict):
            return sum(nbytes(v) for v in value.values())
        return 0

    async def counting(futures, *args, **kwargs):
        results = await gather(futures, *args, **kwargs)
        total[0] += nbytes(results)
        return results

    monkeypatch.setattr(client, "_gather", counting)
    return total


REFINED = [
    # n, d, kind, metric, chunks, coordinates multiplied by, refine, pairs' rows gathered
    (900, 40, "normal", "euclidean", 150, 1.0, "ols", False),
    (900, 24, "normal", "cosine", 250, 1.0, "relative", False),
    (700, 3, "normal", "manhattan", 100, 1e300, True, False),
    (700, 3, "grid", "euclidean", 350, 1e-300, "ols", True),
]


@pytest.mark.parametrize("n, d, kind, metric, chunks, factor, refine, rows", REFINED)
def test_the_checks_tolerance_score_and_fit_read_the_chunks_only(
    client, monkeypatch, n, d, kind, metric, chunks, factor, refine, rows
):
    """The tree, its fitted lengths, score and held-out distortion are the local run's, while
    the calling process gathers the rows of the triples and, when they are few, of the pairs'
    ends, never the array."""
    monkeypatch.setattr(kd, "ZONE_POINTS", 48)
    if not rows:
        monkeypatch.setattr(kd, "GATHERED_ROWS_BYTES", 0)
        monkeypatch.setattr(kd, "PAIR_ROUND", 5000)
    X = cloud(n, d, kind, seed=7) * factor
    total = gathered_bytes(client, monkeypatch)
    got = bounded(
        kd.embed_points,
        da.from_array(X, chunks=(chunks, d)),
        client=client,
        metric=metric,
        seed=3,
        refine=refine,
    )
    local = kelvaran.embed_points(
        X, metric=metric, seed=3, refine=refine, topology="divisive", distances="on_demand"
    )
    assert got.edges == local.edges
    assert (got.score, got.held_out, got.fit_pairs) == (
        local.score,
        local.held_out,
        local.fit_pairs,
    )
    assert got.fit_pairs > 10 * n
    if rows:
        # Every row came here once, for the pairs' distances.
        assert total[0] >= X.nbytes
    else:
        # What the construction gathers by design, the distances of the pairs fitted on and
        # held out, and the rows of the triples.
        held = min(DEFAULT_PAIRS, n * (n - 1) // 8)
        expected = got.stats["chunk_bytes"] + got.stats["returned_bytes"]
        assert total[0] < expected + 8 * (got.fit_pairs + held) + X.nbytes // 4


def bad_points():
    X = cloud(40, 3, "normal")
    nan, inf = X.copy(), X.copy()
    nan[[17, 33], [2, 0]] = np.nan
    inf[25, 1], inf[39, 2] = -np.inf, np.inf
    zeros = X.copy()
    zeros[[12, 30, 31]] = 0.0
    return [
        (nan, "euclidean", 10),
        (inf, "manhattan", 7),
        (zeros, "cosine", 8),
        (nan.astype(np.float32), "cosine", 40),
        (X.astype(bool), "euclidean", 10),
        (X.astype(complex), "euclidean", 10),
        (np.array([[1, "a"], [2, "b"]], dtype=object), "euclidean", 1),
        (X[:1], "euclidean", 1),
        (X[:, :0], "euclidean", 10),
        (X.reshape(40, 3, 1), "euclidean", 10),
        (X, "hamming", 10),
    ]


@pytest.mark.parametrize(
    "X, metric, chunks",
    bad_points(),
    ids=[
        "nan",
        "inf",
        "zero rows",
        "float32 nan",
        "booleans",
        "complex",
        "objects",
        "one point",
        "no column",
        "three dimensions",
        "metric",
    ],
)
def test_refuses_bad_coordinates_as_the_local_run_does(client, X, metric, chunks):
    with pytest.raises(ValueError) as local:
        kelvaran.embed_points(X, metric=metric, topology="divisive", distances="on_demand")
    with pytest.raises(ValueError) as got:
        bounded(kd.embed_points, da.from_array(X, chunks=chunks), client=client, metric=metric)
    assert str(got.value) == str(local.value)


def test_refuses_chunks_of_unknown_size(client):
    X = da.from_array(cloud(40, 3, "normal"), chunks=10)
    unknown = X[X[:, 0] > -1e9]
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        bounded(kd.embed_points, unknown, client=client)
    got = bounded(kd.embed_points, unknown.compute_chunk_sizes(), client=client, refine=False)
    assert got.edges == kelvaran.embed_points(X.compute(), topology="divisive", refine=False).edges
