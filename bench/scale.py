"""The on-demand construction at scale, and side by side with the dense path at N = 16,384.

Usage: python bench/scale.py [points|graph|shapes|wordnet|side|refine] ...   (default: all six)
       refine:SOURCE runs one refine row (points, wordnet, graph10 or graph4).
       --jobs N before the parts gives the refine rows n_jobs = N (default 1, one core).

wordnet needs Debian's wordnet-base (/usr/share/wordnet/data.noun), which scripts/setup.sh
installs.

Each measurement runs in a fresh interpreter; peak memory is the resident peak minus the
resident size once the input is built ("beyond the input").
"""

import json
import subprocess
import sys
import time

import numpy as np

from common import peak_rss_mib, random_sparse_graph_edges


def _current_rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def _shape_graph(kind, n):
    """A module Graph of the path 0-1-...-(n-1) or of the star with centre 0."""
    import __kelvaran_embedding as ke

    g = ke.Graph()
    for v in range(1, n):
        g.add_edge(v - 1 if kind == "path" else 0, v)
    return g


def _refine_input(source, n):
    """(data, distortion keywords) of one input of the sampled-fit rows."""
    if source == "points":
        return np.random.default_rng(n).random((n, 10)), {"metric": "euclidean"}
    if source == "wordnet":
        from kelvaran.io import read_wordnet

        graph, _ = read_wordnet("/usr/share/wordnet")
        return graph, {}
    import networkx as nx

    degree = int(source[len("graph") :])
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(random_sparse_graph_edges(n, degree, np.random.default_rng(n)))
    return G, {}


def one_refine(kind, n, jobs=1):
    """The construction on demand, bare or with its fit on sampled pairs, on `jobs` threads;
    distortion on 200,000 uniform pairs drawn apart from the fit's (a seed of their own)."""
    import kelvaran

    _, source, fit = kind.split(":")
    data, keywords = _refine_input(source, n)
    base = _current_rss_mib()
    start = time.perf_counter()
    options = dict(
        seed=1, topology="divisive", refine=fit == "refined", distances="on_demand", n_jobs=jobs
    )
    if source == "points":
        tree = kelvaran.embed_points(data, **options)
    else:
        tree = kelvaran.embed(data, **options)
    seconds = time.perf_counter() - start
    peak = peak_rss_mib() - base
    d = tree.distortion(data, pairs=200_000, seed=987_654, **keywords)
    print(
        json.dumps(
            {
                "seconds": seconds,
                "beyond_mib": peak,
                "n": tree.n_points,
                "distortion": d.average,
                "fit_pairs": tree.fit_pairs or 0,
            }
        )
    )


def one(kind, n, jobs=1):
    import kelvaran

    if kind.startswith("refine:"):
        one_refine(kind, n, jobs)
        return
    if kind.split(":")[0] in ("path", "star"):
        shape, mode = kind.split(":")
        graph = _shape_graph(shape, n)
        base = _current_rss_mib()
        start = time.perf_counter()
        tree = kelvaran.embed(graph, seed=1, distances=mode)
        seconds = time.perf_counter() - start
        stats = tree.stats or {}
    elif kind in ("points", "points3", "dense", "on_demand"):
        X = np.random.default_rng(n).random((n, 3 if kind == "points3" else 10))
        base = _current_rss_mib()
        start = time.perf_counter()
        mode = "on_demand" if kind.startswith("points") else kind
        tree = kelvaran.embed_points(X, seed=1, distances=mode)
        seconds = time.perf_counter() - start
        stats = tree.stats or {}
    elif kind == "wordnet":
        from kelvaran.io import read_wordnet

        start = time.perf_counter()
        graph, labels = read_wordnet("/usr/share/wordnet")
        read = time.perf_counter() - start
        base = _current_rss_mib()
        start = time.perf_counter()
        tree = kelvaran.embed(graph, labels=labels, seed=1)
        seconds = time.perf_counter() - start
        stats = dict(tree.stats, read_seconds=read, n=len(labels))
    else:
        import networkx as nx

        edges = random_sparse_graph_edges(n, 10, np.random.default_rng(n))
        G = nx.Graph()
        G.add_nodes_from(range(n))
        G.add_edges_from(edges)
        base = _current_rss_mib()
        start = time.perf_counter()
        tree = kelvaran.embed(G, seed=1, distances="on_demand")
        seconds = time.perf_counter() - start
        stats = tree.stats
    print(json.dumps({"seconds": seconds, "beyond_mib": peak_rss_mib() - base, **stats}))


def measure(kind, n, timeout=None, jobs=1):
    """The figures of one run in a fresh interpreter; None when it outlasts `timeout` seconds."""
    try:
        out = subprocess.run(
            [sys.executable, __file__, "--one", kind, str(n), str(jobs)],
            capture_output=True,
            text=True,
            check=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout.splitlines()[-1])


def main(parts, jobs=1):
    if "points" in parts:
        print("On demand, uniform points in 10-D and 3-D")
        print(f"{'d':>3} {'N':>9} {'seconds':>8} {'peak MiB':>9} {'cells/point':>12}")
        for kind, d in (("points", 10), ("points3", 3)):
            for n in (100_000, 1_000_000):
                r = measure(kind, n)
                print(
                    f"{d:>3} {n:>9} {r['seconds']:>8.2f} {r['beyond_mib']:>9.0f} "
                    f"{r['stored_cells'] / n:>12.1f}",
                    flush=True,
                )
    if "graph" in parts:
        print("\nOn demand, random sparse graph, mean degree 10")
        print(f"{'N':>9} {'seconds':>8} {'peak MiB':>9} {'searches':>9} {'visited/search':>15}")
        for n in (10_000, 50_000):
            r = measure("graph", n)
            print(
                f"{n:>9} {r['seconds']:>8.2f} {r['beyond_mib']:>9.0f} {r['searches']:>9} "
                f"{r['visited'] / r['searches']:>15.0f}",
                flush=True,
            )
    if "shapes" in parts:
        print(
            "\nPaths and stars (embed on a module Graph, seed 1): on demand against dense at "
            "16,384 vertices, on demand alone at 200,000"
        )
        print(
            f"{'graph':>6} {'N':>7} {'dense s':>8} {'on-demand s':>12} {'ratio':>6} "
            f"{'searches/N':>11} {'cells/N':>8} {'peak MiB':>9}"
        )
        limit = 600
        for shape in ("path", "star"):
            for n in (16_384, 200_000):
                dense = measure(f"{shape}:dense", n) if n <= 16_384 else None
                r = measure(f"{shape}:on_demand", n, timeout=limit)
                dense_s = f"{dense['seconds']:>8.2f}" if dense else f"{'':>8}"
                if r is None:
                    print(f"{shape:>6} {n:>7} {dense_s} {'> ' + str(limit):>12}", flush=True)
                    continue
                ratio = f"{r['seconds'] / dense['seconds']:>6.2f}" if dense else f"{'':>6}"
                print(
                    f"{shape:>6} {n:>7} {dense_s} {r['seconds']:>12.2f} {ratio} "
                    f"{r['searches'] / n:>11.2f} {r['stored_cells'] / n:>8.2f} "
                    f"{r['beyond_mib']:>9.0f}",
                    flush=True,
                )
    if "wordnet" in parts:
        print("\nOn demand, the WordNet noun hypernym graph (embed on a module Graph, seed 1)")
        print(
            f"{'N':>9} {'read s':>7} {'seconds':>8} {'peak MiB':>9} {'searches':>9} "
            f"{'visited/search':>15}"
        )
        r = measure("wordnet", 0)
        print(
            f"{r['n']:>9} {r['read_seconds']:>7.2f} {r['seconds']:>8.2f} "
            f"{r['beyond_mib']:>9.0f} {r['searches']:>9} {r['visited'] / r['searches']:>15.0f}",
            flush=True,
        )
    if "side" in parts:
        print("\nSide by side at N = 16,384, 10-D points (embed_points, seed 1)")
        print(f"{'path':>10} {'seconds':>8} {'peak MiB':>9}")
        for mode in ("dense", "on_demand"):
            r = measure(mode, 16384)
            print(f"{mode:>10} {r['seconds']:>8.2f} {r['beyond_mib']:>9.0f}", flush=True)

    rows = [p.split(":", 1)[1] for p in parts if p.startswith("refine:")]
    if "refine" in parts or rows:
        print(
            f"\nOn demand, bare and with the fit on sampled pairs (seed 1, one run, n_jobs "
            f"{jobs}); distortion on 200,000 pairs the fit did not use"
        )
        print(
            f"{'input':>22} {'N':>9} {'bare s':>7} {'bare dist':>9} {'fit s':>7} "
            f"{'fit dist':>8} {'fit pairs':>10} {'fit MiB':>8}"
        )
        for name, source, n in (
            ("points 10-D", "points", 1_000_000),
            ("WordNet nouns", "wordnet", 0),
            ("random graph, degree 10", "graph10", 50_000),
            ("random graph, degree 4", "graph4", 200_000),
        ):
            if rows and source not in rows:
                continue
            bare = measure(f"refine:{source}:bare", n, timeout=1800, jobs=jobs)
            fitted = measure(f"refine:{source}:refined", n, timeout=1800, jobs=jobs)
            if bare is None or fitted is None:
                print(f"{name:>22} {n:>9} did not finish in 1,800 s", flush=True)
                continue
            print(
                f"{name:>22} {fitted['n']:>9} {bare['seconds']:>7.1f} "
                f"{bare['distortion']:>9.4f} {fitted['seconds']:>7.1f} "
                f"{fitted['distortion']:>8.4f} {fitted['fit_pairs']:>10} "
                f"{fitted['beyond_mib']:>8.0f}",
                flush=True,
            )


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--one"]:
        one(args[1], int(args[2]), int(args[3]) if len(args) > 3 else 1)
    else:
        jobs = 1
        if args[:1] == ["--jobs"]:
            jobs, args = int(args[1]), args[2:]
        main(args or ["points", "graph", "shapes", "wordnet", "side", "refine"], jobs)
