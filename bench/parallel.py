"""One seeded run on one thread against every core: points, a stored array and a graph, with
a hash of each tree to show that the thread count does not change it; then the local run of
`embed_points` against kelvaran.distributed on a LocalCluster of 4 worker processes, and the
per-point costs docs/distributed.md scales to 10^9 points, and the calling process's peak
memory on the cluster against the array's size.

    python bench/parallel.py [--points 1000000] [--dense 8000] [--graph 50000] [--degree 4]
                             [--cluster-points 1000000] [--cluster-data 1]
                             [--driver-points 2000000] [--workers 4]
                             [--worker-threads 0]
                             [--only threads|cluster|driver|large] [--large-points 10000000]

The cluster row's LocalCluster has 4 worker processes of `--worker-threads` threads each (by
default what `LocalCluster(n_workers=4)` gives: a quarter of the cores, rounded up), on the
points `--cluster-data` seeds. The cluster runs twice: the first run also starts the workers'
imports; the overheads are the second run's.
`--workers` sets the driver rows' LocalCluster, whose workers take the cores this process may
run on (taskset).

`--only large` runs one seeded construction of --large-points points on every core alone, in
this process, and prints its seconds and its peak memory beyond the input (the 200,000-vertex
graph row is `--only threads --graph 200000`).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

# NumPy's own threads would otherwise spin beside the construction's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from common import peak_rss_mib, random_sparse_graph_edges  # noqa: E402
from kelvaran import _core  # noqa: E402


def tree_hash(pairs, lengths):
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(pairs, dtype=np.int64).tobytes())
    h.update(np.ascontiguousarray(lengths, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def csr(n, edges):
    e = np.asarray(edges, dtype=np.int64)
    both = np.concatenate([e, e[:, ::-1]])
    both = both[np.lexsort((both[:, 1], both[:, 0]))]
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.add.at(offsets, both[:, 0] + 1, 1)
    return np.cumsum(offsets), both[:, 1].astype(np.int32)


def compare(name, run, cores):
    rows = []
    for threads in (1, cores):
        start = time.perf_counter()
        result = run(threads)
        seconds = time.perf_counter() - start
        rows.append((threads, seconds, tree_hash(result[0], result[1])))
    one = rows[0][1]
    for threads, seconds, digest in rows:
        print(
            f"{name:<34} {threads:>3} threads {seconds:9.2f} s  {one / seconds:6.2f}x  "
            f"tree {digest}"
        )
    print(f"{'':<34} identical trees: {rows[0][2] == rows[1][2]}")


def tree_edges_hash(tree):
    keys = sorted(tree.edges)
    return tree_hash(np.array(keys).reshape(-1, 2), np.array([tree.edges[k] for k in keys]))


ZONE_MEMORY = """
import sys, time, numpy as np
from common import peak_rss_mib
from kelvaran import _core
m, threads = int(sys.argv[1]), int(sys.argv[2])
X = np.random.default_rng(0).standard_normal((m, 10))
before = peak_rss_mib()
start = time.perf_counter()
_core.construct_points(X, "euclidean", 1e-9, 1, threads)
print((time.perf_counter() - start) * 1e9 / m, (peak_rss_mib() - before) * 2**20 / m)
"""


def zone_costs(m, threads):
    """(ns, bytes) per point of one run on m points on `threads` threads beyond its
    coordinates, in a fresh process: what a worker spends on a zone of m points."""
    out = subprocess.run(
        [sys.executable, "-c", ZONE_MEMORY, str(m), str(threads)],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        check=True,
        capture_output=True,
        text=True,
        env={**os.environ, "OMP_NUM_THREADS": "1"},
    )
    ns, memory = out.stdout.split()
    return float(ns), float(memory)


def cluster(points, dim, cores, worker_threads, data):
    """The local run against the cluster's, with the per-point costs of the cluster's run, on
    the points `data` seeds: how many top steps their zones need varies from one draw to the
    next."""
    import dask.array as da
    from distributed import Client, LocalCluster

    import kelvaran
    import kelvaran.distributed as kd

    options = dict(seed=1, topology="divisive", refine=False, distances="on_demand")
    with LocalCluster(n_workers=4, threads_per_worker=worker_threads, dashboard_address=":0") as c:
        with Client(c) as client:
            chunks = (max(1, points // 16), dim)
            chunked = da.random.default_rng(data).standard_normal((points, dim), chunks=chunks)
            X = client.compute(chunked).result()
            local = {}
            for jobs in (1, cores):
                start = time.perf_counter()
                tree = kelvaran.embed_points(X, n_jobs=jobs, **options)
                local[jobs] = (time.perf_counter() - start, tree_edges_hash(tree))
            runs = []
            for _ in range(2):
                start = time.perf_counter()
                tree = kd.embed_points(chunked, client=client, seed=1, refine=False)
                runs.append(time.perf_counter() - start)
    first, seconds = runs
    digest = tree_edges_hash(tree)
    name = f"embed_points {points:,} x {dim}-D ({data})"
    for jobs, (t, h) in local.items():
        print(f"{name:<34} local, n_jobs={jobs:<3} {t:9.2f} s  tree {h}")
    print(
        f"{name:<34} LocalCluster 4x{worker_threads:<2} {seconds:9.2f} s  tree {digest} "
        f"(first run {first:.2f} s)"
    )
    for jobs, (t, h) in local.items():
        print(
            f"{'':<34} overhead over n_jobs={jobs}: {seconds / t:.2f}x, identical tree: "
            f"{h == digest}"
        )
    s = tree.stats
    handed = s["handed_points"]
    print(
        f"{'':<34} split over the chunks {s['split_ms'] / 1e3:.2f} s ({s['top_steps']} steps "
        f"in {s['levels']} levels, {s['chunk_tasks']} chunk tasks), "
        f"{s['zone_tasks']} tasks of "
        f"{s['handed_zones']} zones {s['zones_ms'] / 1e3:.2f} s, stitch {s['stitch_ms'] / 1e3:.2f} s"
    )
    print(f"per point, ZONE_POINTS = {kd.ZONE_POINTS:,}:")
    print(f"  handed off: {handed / points:.4f} of the points")
    print(f"  shipped to workers: {s['shipped_bytes'] / handed:.1f} B")
    print(f"  returned by workers: {s['returned_bytes'] / handed:.1f} B")
    print(f"  passes through a top step's partition: {s['listed_points'] / points:.2f}")
    print(f"  returned by the chunk tasks: {s['chunk_bytes'] / points:.1f} B")
    print(f"  split over the chunks: {s['split_ms'] * 1e6 / points:.0f} ns")
    print(f"  stitch: {s['stitch_ms'] * 1e6 / points:.0f} ns")
    Y = np.random.default_rng(points).standard_normal((points, dim))
    start = time.perf_counter()
    _core.split_zones(Y, "euclidean", 1e-9, 1, kd.ZONE_POINTS, n_threads=cores)
    seconds = time.perf_counter() - start
    print(
        f"  the same steps in the calling process, {cores} threads: {seconds * 1e9 / points:.0f} ns"
    )
    for m in (points // 8, points // 4, points // 2):
        Y = np.random.default_rng(m).standard_normal((m, dim))
        steps = _core.split_zones(Y, "euclidean", 1e-9, 1, kd.ZONE_POINTS, n_threads=cores)[2]
        print(f"  steps above ZONE_POINTS at {m:,} points: {steps}")
    for m in (kd.ZONE_POINTS // 4, kd.ZONE_POINTS):
        for threads in sorted({1, worker_threads}):
            ns, memory = zone_costs(m, threads)
            print(
                f"  a run on {m:,} points, {threads} thread(s): {ns:.0f} ns, "
                f"{memory:.0f} B beyond its input"
            )


#: The driver's refine option by its name on the command line.
REFINE = {"off": False, "ols": "ols"}

DRIVER = """
import sys, time
import dask.array as da
from distributed import Client
import kelvaran.distributed as kd
from common import peak_rss_mib
from parallel import REFINE, tree_edges_hash
address, points, dim, refine = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with Client(address) as client:
    X = da.random.default_rng(1).standard_normal((points, dim), chunks=(points // 16, dim))
    before = peak_rss_mib()
    start = time.perf_counter()
    tree = kd.embed_points(X, client=client, seed=1, refine=REFINE[refine])
    seconds = time.perf_counter() - start
    print(seconds, before, peak_rss_mib(), tree_edges_hash(tree))
"""


def driver_memory(points, dim, workers):
    """The calling process's peak memory in a run on a cluster against the array's size, for
    the bare construction and with the sampled fit, and the local run's time on as many
    threads as the cluster's workers: each driver a fresh process of this interpreter, which
    starts no worker, so that its peak is the client's own."""
    import dask.array as da
    from distributed import Client, LocalCluster

    import kelvaran

    gib = points * dim * 8 / 2**30
    name = f"driver {points:,} x {dim}-D"
    print(f"{name:<34} the array: {gib:.2f} GiB, {workers} workers, load {os.getloadavg()[0]:.1f}")
    with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=":0") as c:
        with Client(c) as client:
            chunked = da.random.default_rng(1).standard_normal(
                (points, dim), chunks=(points // 16, dim)
            )
            X = client.compute(chunked).result()
            for refine in ("off", "ols"):
                options = dict(seed=1, topology="divisive", distances="on_demand")
                start = time.perf_counter()
                tree = kelvaran.embed_points(X, n_jobs=workers, refine=REFINE[refine], **options)
                local = time.perf_counter() - start
                out = subprocess.run(
                    [
                        sys.executable,
                        "-c",
                        DRIVER,
                        c.scheduler_address,
                        str(points),
                        str(dim),
                        refine,
                    ],
                    cwd=os.path.dirname(os.path.abspath(__file__)),
                    check=True,
                    capture_output=True,
                    text=True,
                )
                seconds, before, peak, digest = out.stdout.split()
                seconds, before, peak = float(seconds), float(before), float(peak)
                print(
                    f"{'':<34} refine={refine:<3} local {workers} threads {local:7.1f} s, "
                    f"cluster {seconds:7.1f} s ({seconds / local:.2f}x), driver peak "
                    f"{peak / 1024:.2f} GiB, {(peak - before) / 1024:.2f} GiB beyond its start, "
                    f"{(peak - before) * 2**20 / points:.0f} B a point "
                    f"({(peak - before) / 1024 / gib:.2f}x the array), "
                    f"identical tree: {digest == tree_edges_hash(tree)}, load {os.getloadavg()[0]:.1f}"
                )


def large(points, dim, cores):
    """One run on every core at a size one core would take minutes over."""
    X = np.random.default_rng(0).standard_normal((points, dim))
    before = peak_rss_mib()
    start = time.perf_counter()
    result = _core.construct_points(X, "euclidean", 1e-9, 1, n_threads=cores)
    seconds = time.perf_counter() - start
    beyond = (peak_rss_mib() - before) / 1024
    print(
        f"{f'points {points:,} x {dim}-D on demand':<34} {cores:>3} threads {seconds:9.2f} s  "
        f"tree {tree_hash(result[0], result[1])}  {beyond:.2f} GiB beyond the input"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=10)
    parser.add_argument("--dense", type=int, default=8000)
    parser.add_argument("--graph", type=int, default=50_000)
    parser.add_argument("--degree", type=float, default=4)
    parser.add_argument("--cluster-points", type=int, default=1_000_000)
    parser.add_argument("--cluster-data", type=int, default=1)
    parser.add_argument("--large-points", type=int, default=10_000_000)
    parser.add_argument("--driver-points", type=int, default=2_000_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--worker-threads", type=int, default=0)
    parser.add_argument("--only", choices=("threads", "cluster", "driver", "large"))
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores, load average {os.getloadavg()[0]:.1f}")
    if args.only == "large":
        large(args.large_points, args.dim, cores)
        return
    if args.only == "driver":
        driver_memory(args.driver_points, args.dim, args.workers)
        return
    if args.only != "threads":
        cluster(
            args.cluster_points,
            args.dim,
            cores,
            args.worker_threads or -(-cores // 4),
            args.cluster_data,
        )
        driver_memory(args.driver_points, args.dim, args.workers)
    if args.only == "cluster":
        return
    rng = np.random.default_rng(0)

    X = rng.standard_normal((args.points, args.dim))
    compare(
        f"points {args.points:,} x {args.dim}-D on demand",
        lambda t, X=X: _core.construct_points(X, "euclidean", 1e-9, 1, n_threads=t),
        cores,
    )
    del X

    Y = rng.standard_normal((args.dense, args.dim))
    d = _core.point_distances(Y, "euclidean")
    compare(
        f"array {args.dense:,} points dense",
        lambda t, d=d: _core.construct(d, args.dense, 1e-9, 1, parallel=True, n_threads=t),
        cores,
    )
    del d

    offsets, targets = csr(args.graph, random_sparse_graph_edges(args.graph, args.degree, rng))
    compare(
        f"graph {args.graph:,} vertices, degree {args.degree:g}",
        lambda t: _core.construct_graph(offsets, targets, 0.1, 1, n_threads=t),
        cores,
    )
    print(f"peak memory {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
