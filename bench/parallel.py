"""One seeded run on one thread against every core: points, a stored array and a graph, with
a hash of each tree to show that the thread count does not change it.

    python bench/parallel.py [--points 1000000] [--dense 8000] [--graph 50000] [--degree 4]
"""

import argparse
import hashlib
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=10)
    parser.add_argument("--dense", type=int, default=8000)
    parser.add_argument("--graph", type=int, default=50_000)
    parser.add_argument("--degree", type=float, default=4)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores, load average {os.getloadavg()[0]:.1f}")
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
