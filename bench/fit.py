"""Refitting treerep's edge lengths by least squares: distortion, passes, time and memory.

Usage: python bench/fit.py [--sizes 1000 4000 8000] [--small 100 150] [--threads T]
                           [--max-passes 200] [--tolerance 1e-10] [--nj-max 4000]
                           [--clearcut-max 8000] [--linkage-max N] [--kinds ...]
                           [--sampled-sizes 8000] [--pairs 32] [--sampled-passes 30]
                           [--min-progress 0.03] [--out FILE]

For each input kind and size N it builds the tree with `__kelvaran_embedding.treerep`
(tol = 1e-6 x the largest distance) and refits its edge lengths with
`kelvaran._core.fit_edge_lengths` under both criteria, printing:

- distortion (mean of |d_T - d| / d over all N(N-1)/2 pairs with d > 0, by the native
  `tree_distortion`) of treerep's own lengths and of each refit;
- passes over the pairs each fit used and the seconds it took (construction timed apart): the
  full fit is `fit_edge_lengths` from treerep's lengths on the condensed matrix in memory, as
  `Tree.refit(matrix)` calls it (its defaults: 200 passes, tolerance 1e-10), computing the
  matrix not included;
- peak resident memory (VmHWM) of a fresh interpreter holding the input and the tree, before
  and after both fits: what the fit adds must stay O(N), far below the N^2/2 input;
- for the small sizes (--small, N <= 150), the remaining relative gap to scipy's dense NNLS
  objective on the explicit pair x edge matrix;
- for the sizes in --sampled-sizes, the fit on sampled pairs as `Tree.refit(matrix, pairs=K)`
  runs it, once per criterion (`kelvaran._sampled.sampled_fit`: --pairs K partners per point
  from `sample_pairs`, one near for OLS and an eighth for the relative fit, the others
  uniform, their distances read from the condensed array, then `fit_edge_lengths_on_pairs` with at most
  --sampled-passes sweeps per criterion and the --min-progress stop, both the package's
  defaults unless given; the relative fit started from the OLS one on its pairs): its
  distortion over all pairs against the full fit's under each criterion, and its seconds
  (sampling, distances and fit; the relative one's include the OLS fit it starts from)
  against the full fit's; target: within 1.02x the distortion in at most 1/4 of the time;
- for comparison, the distortion and seconds of scipy's average linkage, scikit-bio's
  neighbour joining (N <= --nj-max) and clearcut's relaxed neighbour joining
  (N <= --clearcut-max), each run by bench/tools.py in a fresh interpreter (linkage for
  N <= --linkage-max); tools that are missing are skipped (bench/install_tools.sh installs
  them).

Inputs: (a) "euclid10", uniform points in [0,1]^10 (scipy pdist); (b) "noisy-tree", the
path metric among all vertices of a random labelled tree (random recursive tree over shuffled
ids) with lengths U[1,2], plus 0.5 x the Euclidean distances of random points in the unit
square; (c) "graph4", the shortest-path metric of a connected random sparse graph of mean
degree 4 (a random spanning tree plus random edges; treerep tol = 0.1, as bench/common.py's
graph input).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import (  # noqa: E402
    INPUTS,
    dense_nnls_objective,
    objective,
    peak_rss_mib,
    random_tree_metric,
    sparse_graph_metric,
)


def euclid10(n, rng):
    from scipy.spatial.distance import pdist

    return pdist(rng.random((n, 10)))


def noisy_tree(n, rng):
    from scipy.spatial.distance import pdist

    metric = random_tree_metric(n, rng)
    metric += 0.5 * pdist(rng.random((n, 2)))
    return metric


def relative_tolerance(metric):
    return 1e-6 * float(metric.max())


# How each input is made and the tolerance treerep gets for it.
KINDS = {
    "euclid10": (euclid10, relative_tolerance),
    "noisy-tree": (noisy_tree, relative_tolerance),
    "graph4": (sparse_graph_metric, INPUTS["graph"][1]),
}
SEED = {"euclid10": 10, "noisy-tree": 20, "graph4": 30}


# ---------------------------------------------------------------- children (fresh interpreters)


def child_construct(metric_path, n, tree_path, tol):
    import __kelvaran_embedding as ke

    metric = np.load(metric_path)
    start = time.perf_counter()
    tree = ke.treerep(metric, n, tol=tol)
    seconds = time.perf_counter() - start
    edges = np.array(list(tree.keys()), dtype=np.int64).reshape(-1, 2)
    lengths = np.fromiter(tree.values(), float, len(tree))
    np.savez(tree_path, edges=edges, lengths=lengths)
    return {
        "seconds": seconds,
        "peak_mib": peak_rss_mib(),
        "vertices": int(edges.max()) + 1,
        "edges": len(lengths),
    }


def dense_gap(n, edges, metric, lengths_by_criterion):
    """Relative gap of each refit's objective to scipy's dense NNLS (small n only)."""
    out = {}
    for criterion, lengths in lengths_by_criterion.items():
        best = dense_nnls_objective(n, edges, metric, criterion)
        out[criterion] = (objective(n, edges, lengths, metric, criterion) - best) / best
    return out


def sampled_fits(n, edges, lengths, metric, threads, per_point, max_passes, min_progress):
    """The fit on sampled pairs as `Tree.refit(matrix, pairs=per_point)` runs it, once per
    criterion: lengths, passes and seconds (sampling, distances and fit, the relative one's
    with the OLS fit it starts from)."""
    from kelvaran import _core
    from kelvaran._sampled import sampled_fit

    def source(i, j, threads):
        return _core.sampled_array_distances(metric, n, i, j, n_threads=threads)

    out = {}
    for criterion in ("ols", "relative"):
        start = time.perf_counter()
        fitted, pairs, passes = sampled_fit(
            n,
            edges,
            lengths,
            source,
            criterion,
            threads,
            per_point,
            max_passes=max_passes,
            min_progress=min_progress,
        )
        out[criterion] = {
            "seconds": time.perf_counter() - start,
            "passes": passes,
            "pairs": pairs,
            "lengths": fitted,
        }
    return out


def child_fit(
    metric_path,
    n,
    tree_path,
    threads,
    max_passes,
    tolerance,
    per_point=0,
    sampled_passes=0,
    min_progress=0.0,
):
    from kelvaran import _core

    metric = np.load(metric_path)
    saved = np.load(tree_path)
    edges, lengths = saved["edges"], saved["lengths"]
    baseline = peak_rss_mib()
    fits = {}
    for criterion in ("ols", "relative"):
        start = time.perf_counter()
        new, passes, objective = _core.fit_edge_lengths(
            n,
            edges,
            lengths,
            metric,
            criterion,
            max_passes=max_passes,
            n_threads=threads,
            tolerance=tolerance,
        )
        fits[criterion] = {
            "seconds": time.perf_counter() - start,
            "passes": passes,
            "objective": objective,
            "lengths": new,
        }
    after = peak_rss_mib()

    def distortion(ls):
        return _core.tree_distortion(n, edges, ls, metric, n_threads=threads)[0]

    result = {
        "baseline_peak_mib": baseline,
        "fit_peak_mib": after,
        "input_mib": metric.nbytes / 2**20,
        "before": distortion(lengths),
    }
    for criterion, fit in fits.items():
        result[criterion] = {
            "seconds": fit["seconds"],
            "passes": fit["passes"],
            "objective": fit["objective"],
            "distortion": distortion(fit["lengths"]),
        }
    if per_point > 0:
        sampled = sampled_fits(
            n, edges, lengths, metric, threads, per_point, sampled_passes, min_progress
        )
        for criterion, fit in sampled.items():
            result[criterion]["sampled"] = {
                "seconds": fit["seconds"],
                "passes": fit["passes"],
                "pairs": fit["pairs"],
                "distortion": distortion(fit["lengths"]),
            }
    if n <= 150:
        gaps = dense_gap(n, edges, metric, {c: f["lengths"] for c, f in fits.items()})
        for criterion, gap in gaps.items():
            result[criterion]["dense_gap"] = gap
    return result


# ---------------------------------------------------------------- parent


def run_child(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", *map(str, args)]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_tool(tool, kind, n, metric_path, phylip_path=None):
    cmd = [sys.executable, os.path.join(HERE, "tools.py"), tool, kind, str(n), metric_path]
    if phylip_path:
        cmd.append(phylip_path)
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def have_skbio():
    done = subprocess.run([sys.executable, "-c", "import skbio"], capture_output=True, check=False)
    return done.returncode == 0


def fmt(x, digits=4):
    if x is None:
        return "—"
    if isinstance(x, str):
        return x
    return f"{x:.{digits}g}"


def main():
    from kelvaran._sampled import DEFAULT_FIT_PASSES, DEFAULT_FIT_PROGRESS

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 4000, 8000])
    parser.add_argument("--small", type=int, nargs="*", default=[100, 150])
    parser.add_argument("--threads", type=int, default=min(16, os.cpu_count() or 1))
    parser.add_argument("--max-passes", type=int, default=200)
    parser.add_argument("--tolerance", type=float, default=1e-10)
    parser.add_argument("--nj-max", type=int, default=4000)
    parser.add_argument("--clearcut-max", type=int, default=8000)
    parser.add_argument("--kinds", nargs="+", default=list(KINDS))
    parser.add_argument("--sampled-sizes", type=int, nargs="*", default=[8000])
    parser.add_argument("--pairs", type=int, default=32, help="sampled partners per point")
    parser.add_argument("--linkage-max", type=int, default=10**9)
    parser.add_argument("--sampled-passes", type=int, default=DEFAULT_FIT_PASSES)
    parser.add_argument("--min-progress", type=float, default=DEFAULT_FIT_PROGRESS)
    parser.add_argument("--out", help="also write the tables to this file")
    args = parser.parse_args()

    skbio = have_skbio()
    clearcut = shutil.which("clearcut") is not None and os.path.exists("/usr/bin/time")
    lines = [
        f"fit_edge_lengths: threads {args.threads}, max_passes {args.max_passes}, "
        f"tolerance {args.tolerance:g}; machine: {os.cpu_count()} cores",
        f"comparison tools: average linkage (scipy), "
        f"{'scikit-bio nj' if skbio else 'no scikit-bio'}, {'clearcut' if clearcut else 'no clearcut'}",
        "",
    ]
    print("\n".join(lines), flush=True)
    sizes = sorted(set(args.small) | set(args.sizes))
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds:
            header = [
                f"## {kind}",
                "",
                "| N | input MiB | treerep s | distortion treerep | OLS: distortion, passes, s"
                " | relative: distortion, passes, s | peak MiB (no fit → fit) | dense NNLS gap"
                " (ols, rel) | average linkage | skbio nj | clearcut |",
                "|---:|---:|---:|---:|---|---|---|---|---|---|---|",
            ]
            print("\n".join(header), flush=True)
            lines += header
            for n in sizes:
                make, tolerance_of = KINDS[kind]
                metric = make(n, np.random.default_rng(SEED[kind] + n))
                metric_path = os.path.join(tmp, "metric.npy")
                tree_path = os.path.join(tmp, "tree.npz")
                np.save(metric_path, metric)
                tol = tolerance_of(metric)
                del metric
                built = run_child(["construct", metric_path, n, tree_path, tol])
                per_point = args.pairs if n in args.sampled_sizes else 0
                fit = run_child(
                    [
                        "fit",
                        metric_path,
                        n,
                        tree_path,
                        args.threads,
                        args.max_passes,
                        args.tolerance,
                        per_point,
                        args.sampled_passes,
                        args.min_progress,
                    ]
                )
                tools = {}
                if n <= args.linkage_max:
                    tools["linkage"] = run_tool("linkage", "euclid10", n, metric_path)
                if skbio and n <= args.nj_max:
                    tools["skbio-nj"] = run_tool("skbio-nj", "euclid10", n, metric_path)
                if clearcut and n <= args.clearcut_max:
                    from phylip import write_phylip

                    phy = os.path.join(tmp, "metric.phy")
                    write_phylip(metric_path, n, phy)
                    tools["clearcut"] = run_tool("clearcut", "euclid10", n, metric_path, phy)
                    os.remove(phy)

                def tool_cell(name):
                    t = tools.get(name)
                    if t is None:
                        return "—"
                    if "error" in t:
                        return f"failed ({t['error'][:40]})"
                    return f"{fmt(t['distortion'])} ({t['seconds']:.2f} s)"

                gaps = "—"
                if "dense_gap" in fit["ols"]:
                    gaps = f"{fit['ols']['dense_gap']:.1e}, {fit['relative']['dense_gap']:.1e}"
                row = (
                    f"| {n} | {fit['input_mib']:.1f} | {built['seconds']:.3f} | "
                    f"{fmt(fit['before'])} | "
                    f"{fmt(fit['ols']['distortion'])}, {fit['ols']['passes']}, "
                    f"{fit['ols']['seconds']:.3f} | "
                    f"{fmt(fit['relative']['distortion'])}, {fit['relative']['passes']}, "
                    f"{fit['relative']['seconds']:.3f} | "
                    f"{fit['baseline_peak_mib']:.0f} → {fit['fit_peak_mib']:.0f} | {gaps} | "
                    f"{tool_cell('linkage')} | {tool_cell('skbio-nj')} | "
                    f"{tool_cell('clearcut')} |"
                )
                print(row, flush=True)
                lines.append(row)
                ratios = []
                nj = [
                    tools[k]
                    for k in ("skbio-nj", "clearcut")
                    if k in tools and "error" not in tools[k]
                ]
                if nj:
                    best_nj = min(t["distortion"] for t in nj)
                    ratios.append(
                        f"refit OLS / NJ distortion = "
                        f"{fit['ols']['distortion'] / best_nj:.3f}, relative / NJ = "
                        f"{fit['relative']['distortion'] / best_nj:.3f}"
                    )
                if "clearcut" in tools and "error" not in tools["clearcut"]:
                    c = tools["clearcut"]["seconds"]
                    ratios.append(
                        f"(treerep + OLS fit) / clearcut time = "
                        f"{(built['seconds'] + fit['ols']['seconds']) / c:.3f}, "
                        f"(treerep + relative fit) / clearcut = "
                        f"{(built['seconds'] + fit['relative']['seconds']) / c:.3f}"
                    )
                if per_point:
                    for criterion in ("ols", "relative"):
                        full, smp = fit[criterion], fit[criterion]["sampled"]
                        ratios.append(
                            f"sampled {criterion} (K = {per_point}, {smp['pairs']} pairs, "
                            f"{smp['passes']} passes): distortion {fmt(smp['distortion'])}, "
                            f"{smp['distortion'] / full['distortion']:.4f} x full; "
                            f"{smp['seconds']:.3f} s, {smp['seconds'] / full['seconds']:.3f} x "
                            f"full (targets 1.02, 0.25)"
                        )
                for r in ratios:
                    note = f"|   | {r} |" + " |" * 9
                    lines.append(note)
                    print(note, flush=True)
            lines.append("")
            print(flush=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        what, rest = sys.argv[2], sys.argv[3:]
        if what == "construct":
            out = child_construct(rest[0], int(rest[1]), rest[2], float(rest[3]))
        else:
            out = child_fit(
                rest[0],
                int(rest[1]),
                rest[2],
                int(rest[3]),
                int(rest[4]),
                float(rest[5]),
                int(rest[6]),
                int(rest[7]),
                float(rest[8]),
            )
        print(json.dumps(out))
    else:
        main()
