"""treerep against average linkage and neighbour joining on the same inputs, in one run.

Usage: python bench/compare.py [--sizes N ...] [--budget SECONDS] [--out PATH]
                               [--graph-metric-sizes n ...]

Inputs: random tree metrics (edge lengths in [1, 2]), Euclidean points in 10 dimensions, and
shortest-path metrics of random connected sparse graphs (mean degree 4). Every tool run is a
fresh interpreter (bench/tools.py), so each peak resident set is that run's own. A tool is
skipped at a size where its time, extrapolated from the previous size by its complexity,
would exceed the budget. The table goes to bench/RESULTS.md, rewritten after every size so
that an interrupted run still leaves the sizes it finished.
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from common import INPUTS
from phylip import write_phylip

HERE = os.path.dirname(os.path.abspath(__file__))

KINDS = {
    "tree": "random tree metrics",
    "euclid10": "Euclidean points, 10 dimensions",
    "graph": "random sparse graph metrics",
}
# Exponent of N assumed when extrapolating a tool's time to the next size.
TOOLS = {
    "treerep": 2,
    "treerep-ols": 2,
    "linkage": 2,
    "skbio-nj": 3,
    "quicktree": 3,
    "clearcut": 3,
}
NAMES = {
    "treerep": "treerep (this module)",
    "treerep-ols": "treerep + least-squares refit",
    "linkage": "scipy average linkage",
    "skbio-nj": "scikit-bio nj",
    "quicktree": "quicktree (NJ)",
    "clearcut": "clearcut (relaxed NJ)",
}
EXTERNAL = ("quicktree", "clearcut")
NJ = ("skbio-nj", "quicktree", "clearcut")


def command_output(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        return (out.stdout + out.stderr).strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def debian_version(package):
    return command_output(["dpkg-query", "-W", "-f=${Version}", package]) or "?"


def available_tools():
    """Tools that can run here, and a note for each one that cannot."""
    tools, notes = [], []
    for tool in TOOLS:
        if tool == "skbio-nj":
            try:
                import skbio  # noqa: F401
                from skbio.tree import nj  # noqa: F401
            except ImportError as e:
                notes.append(
                    f"scikit-bio nj skipped: cannot import scikit-bio ({e}); "
                    "`bash bench/install_tools.sh` installs it"
                )
                continue
        if tool in EXTERNAL:
            if shutil.which(tool) is None:
                notes.append(
                    f"{tool} skipped: not found; `bash bench/install_tools.sh` "
                    "installs it from Debian"
                )
                continue
            if not os.path.exists("/usr/bin/time"):
                notes.append(
                    f"{tool} skipped: /usr/bin/time (Debian package time) is missing, "
                    "and it is what measures the program's peak memory"
                )
                continue
        tools.append(tool)
    return tools, notes


def versions():
    v = {
        "Python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": importlib.metadata.version("scipy"),
    }
    try:
        v["kelvaran (__kelvaran_embedding)"] = importlib.metadata.version("kelvaran")
    except importlib.metadata.PackageNotFoundError:
        v["kelvaran (__kelvaran_embedding)"] = "?"
    try:
        v["scikit-bio"] = importlib.metadata.version("scikit-bio")
    except importlib.metadata.PackageNotFoundError:
        pass
    for tool in EXTERNAL:
        if shutil.which(tool):
            v[tool] = f"{debian_version(tool)} (Debian package)"
    return v


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) / 2**20:.1f} GiB"
    except OSError:
        pass
    return {"cores": os.cpu_count(), "cpu": model, "memory": mem, "os": platform.platform()}


def run_tool(tool, kind, n, metric_path, phylip_path, budget):
    cmd = [sys.executable, os.path.join(HERE, "tools.py"), tool, kind, str(n), metric_path]
    if phylip_path:
        cmd.append(phylip_path)
    try:
        # The run's own clock is what the budget bounds; the margin covers loading the input
        # and measuring distortion after it.
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=2 * budget + 60)
    except subprocess.TimeoutExpired:
        return {"status": "timeout"}
    if out.returncode != 0:
        return {"status": "failed", "why": out.stderr.strip().splitlines()[-1:]}
    return json.loads(out.stdout.splitlines()[-1])


def budget_skip(previous, n, exponent, budget):
    """The extrapolated seconds when they exceed the budget, else None."""
    if previous is None:
        return None
    prev_n, prev = previous
    if "seconds" not in prev:
        return float("inf")
    estimate = prev["seconds"] * (n / prev_n) ** exponent
    return estimate if estimate > budget else None


def cell(r):
    if r is None:
        return "—", "—", "—"
    status = r.get("status")
    if status == "skipped":
        est = r["estimate"]
        why = f"skipped (budget, ~{est:.0f} s)" if np.isfinite(est) else "skipped (budget)"
        return why, "—", "—"
    if status in ("timeout", "failed"):
        return status, "—", "—"
    return f"{r['seconds']:.3f}", f"{r['peak_mib']:.0f}", f"{r['distortion']:.3g}"


# Written by hand from bench/parallel.py's figures; a rewrite of the file keeps it.
KEPT_SECTION = "## One run on every core"


def write_results(
    path, args, results, floors, inputs_mib, gm, tools, notes, started, done, finished, ratio_lines
):
    m = machine()
    lines = [
        "# Benchmark results",
        "",
        f"Generated by `python bench/compare.py{' '.join([''] + args.argv)}` on "
        f"{started:%Y-%m-%d %H:%M} UTC; "
        + (
            "the run finished."
            if finished
            else f"**partial: the run had finished N = {', '.join(map(str, done)) or 'none'} "
            "of the requested sizes when this was written.**"
        ),
        "",
        f"Machine: {m['cores']} cores ({m['cpu']}), {m['memory']} memory, {m['os']}.",
        "",
        "| tool | version |",
        "|---|---|",
    ]
    lines += [f"| {k} | {v} |" for k, v in versions().items()]
    lines += [
        "",
        f"Requested sizes N = {', '.join(map(str, args.sizes))}; time budget per run "
        f"{args.budget:.0f} s. A tool is skipped at a size where its seconds at the previous "
        "size, scaled by N² (treerep, linkage) or N³ (neighbour joining), would exceed the "
        "budget.",
        "",
        "How the figures are taken:",
        "",
        "- seconds: wall clock of the construction alone for in-process tools (best of up to "
        "three runs while runs stay short); for quicktree and clearcut, the whole program "
        "run, which includes parsing the square PHYLIP text file it is given. scikit-bio gets "
        "its square `DistanceMatrix` built before the clock starts.",
        "- peak MiB: peak resident set (VmHWM) of a fresh interpreter that loaded the input "
        "array and ran the tool, so it includes the input and the interpreter (about 50 MiB); "
        "for quicktree and clearcut, the program's own peak from `/usr/bin/time -v`.",
        "- distortion: mean of |d_T − d| / d over point pairs with d > 0, where d_T is the "
        "path length in the tool's tree; over all pairs when there are at most 200,000, "
        "otherwise (N > 632) over 200,000 uniformly sampled pairs.",
        "- floor: one pass over the input array (`metric.sum()`, best of 5) — what any "
        "method that reads every distance pays.",
        "- treerep tolerance: 1e-6 × the largest distance for tree and Euclidean metrics, "
        "0.1 for graph metrics. Average linkage gives an ultrametric tree (merge height / 2 "
        "above the leaves); clearcut runs in its default relaxed neighbour-joining mode.",
        "",
    ]
    for kind, title in KINDS.items():
        lines += [
            f"## {title}",
            "",
            "| N | input MiB | floor s | tool | seconds | peak MiB | distortion |",
            "|---:|---:|---:|---|---:|---:|---:|",
        ]
        for n in done:
            for k, tool in enumerate(tools):
                s, mem, dist = cell(results.get((kind, tool, n)))
                head = (
                    f"| {n} | {inputs_mib[(kind, n)]:.1f} | {floors[(kind, n)]:.3g} "
                    if k == 0
                    else "| | | "
                )
                lines.append(f"{head}| {NAMES[tool]} | {s} | {mem} | {dist} |")
        lines.append("")
    lines += [
        "## graph_metric against scipy",
        "",
        "Unweighted all-pairs shortest paths of a random connected sparse graph (mean "
        "degree 4): `graph_metric` against "
        "`scipy.sparse.csgraph.shortest_path(unweighted=True, directed=False)`.",
        "",
        "| n | edges | graph_metric s | scipy s | scipy / graph_metric |",
        "|---:|---:|---:|---:|---:|",
    ]
    lines += [f"| {n} | {e} | {a:.3f} | {b:.3f} | {b / a:.2f} |" for n, (e, a, b) in gm.items()]
    lines += ["", "## Ratios", ""] + [f"- {r}" for r in ratio_lines]
    if notes:
        lines += ["", "## Notes", ""] + [f"- {x}" for x in notes]
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if KEPT_SECTION in old:
            kept = "\n" + old[old.index(KEPT_SECTION) :]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)


def ratios(results, floors, inputs_mib, gm, done, tools):
    out = []
    if not done:
        return out

    def ok(kind, tool, n):
        r = results.get((kind, tool, n))
        return r if r and "seconds" in r else None

    top = done[-1]
    for kind in KINDS:
        t = ok(kind, "treerep", top)
        if not t:
            continue
        out.append(
            f"{KINDS[kind]}, N = {top}: treerep / floor = {t['seconds'] / floors[(kind, top)]:.1f}"
        )
        lk = ok(kind, "linkage", top)
        if lk:
            out.append(
                f"{KINDS[kind]}, N = {top}: average linkage / treerep = "
                f"{lk['seconds'] / t['seconds']:.1f}"
            )
        out.append(
            f"{KINDS[kind]}, N = {top}: treerep peak RSS / input array = "
            f"{t['peak_mib']:.0f} / {inputs_mib[(kind, top)]:.0f} MiB = "
            f"{t['peak_mib'] / inputs_mib[(kind, top)]:.2f}"
        )
    nj_sizes = [n for n in done if any(ok(k, tool, n) for k in KINDS for tool in NJ)]
    if nj_sizes:
        n = 8000 if 8000 in nj_sizes else nj_sizes[-1]
        for kind in KINDS:
            t = ok(kind, "treerep", n)
            ran = [(ok(kind, tool, n)["seconds"], tool) for tool in NJ if ok(kind, tool, n)]
            if t and ran:
                best, tool = min(ran)
                out.append(
                    f"{KINDS[kind]}, N = {n}: fastest NJ ({NAMES[tool]}) / treerep = "
                    f"{best:.3f} / {t['seconds']:.3f} s = {best / t['seconds']:.0f}"
                )
    if gm:
        n = 8000 if 8000 in gm else max(gm)
        e, a, b = gm[n]
        out.append(
            f"graph_metric, n = {n}: scipy shortest_path / graph_metric = "
            f"{b:.3f} / {a:.3f} s = {b / a:.2f}"
        )
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 4000, 8000, 16384])
    parser.add_argument("--budget", type=float, default=600.0)
    parser.add_argument(
        "--graph-metric-sizes", type=int, nargs="+", default=[1000, 2000, 4000, 8000]
    )
    parser.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    args.argv = sys.argv[1:]
    args.sizes = sorted(args.sizes)
    started = datetime.datetime.now(datetime.timezone.utc)

    tools, notes = available_tools()
    for note in notes:
        print(note, flush=True)
    m = machine()
    print(
        f"{m['cores']} cores, {m['cpu']}; " + ", ".join(f"{k} {v}" for k, v in versions().items()),
        flush=True,
    )

    from graph_metric import measure

    gm = {}
    rng = np.random.default_rng(1)
    print(f"\n{'n':>6} {'graph_metric s':>15} {'scipy s':>9} {'scipy / ours':>13}")
    for n in args.graph_metric_sizes:
        gm[n] = measure(n, rng)
        print(f"{n:>6} {gm[n][1]:>15.3f} {gm[n][2]:>9.3f} {gm[n][2] / gm[n][1]:>13.2f}", flush=True)

    results, floors, inputs_mib, done = {}, {}, {}, []
    last = {}  # (kind, tool) -> (n, result) at the previous size
    with tempfile.TemporaryDirectory(prefix="compare-bench-") as tmp:
        for n in args.sizes:
            for kind in KINDS:
                print(f"\n{KINDS[kind]}, N = {n}", flush=True)
                metric_path = os.path.join(tmp, "metric.npy")
                metric = INPUTS[kind][0](n, np.random.default_rng([n, list(KINDS).index(kind)]))
                inputs_mib[(kind, n)] = metric.nbytes / 2**20
                np.save(metric_path, metric)
                del metric
                floor = run_tool("floor", kind, n, metric_path, None, args.budget)
                floors[(kind, n)] = floor["seconds"]
                print(f"  {'floor':<24} {floor['seconds']:>9.4f} s", flush=True)
                plan = {}
                for tool in tools:
                    est = budget_skip(last.get((kind, tool)), n, TOOLS[tool], args.budget)
                    plan[tool] = est
                phylip_path = None
                if any(plan[t] is None for t in tools if t in EXTERNAL):
                    phylip_path = os.path.join(tmp, "metric.phy")
                    start = time.perf_counter()
                    write_phylip(metric_path, n, phylip_path)
                    print(
                        f"  (PHYLIP file {os.path.getsize(phylip_path) / 2**20:.0f} MiB "
                        f"written in {time.perf_counter() - start:.1f} s)",
                        flush=True,
                    )
                for tool in tools:
                    if plan[tool] is not None:
                        r = {"status": "skipped", "estimate": plan[tool]}
                    else:
                        r = run_tool(
                            tool,
                            kind,
                            n,
                            metric_path,
                            phylip_path if tool in EXTERNAL else None,
                            args.budget,
                        )
                        if r.get("status") == "failed":
                            notes.append(
                                f"{NAMES[tool]} failed on {KINDS[kind]}, N = {n}: "
                                f"{' '.join(r['why'])}"
                            )
                        last[(kind, tool)] = (n, r)
                    results[(kind, tool, n)] = r
                    s, mem, dist = cell(r)
                    if "seconds" in r:
                        print(
                            f"  {NAMES[tool]:<24} {s:>9} s {mem:>7} MiB  distortion {dist}",
                            flush=True,
                        )
                    else:
                        print(f"  {NAMES[tool]:<24} {s}", flush=True)
                for p in (metric_path, phylip_path):
                    if p and os.path.exists(p):
                        os.remove(p)
            done.append(n)
            write_results(
                args.out,
                args,
                results,
                floors,
                inputs_mib,
                gm,
                tools,
                notes,
                started,
                done,
                n == args.sizes[-1],
                ratios(results, floors, inputs_mib, gm, done, tools),
            )

    print("\nRatios:")
    for line in ratios(results, floors, inputs_mib, gm, done, tools):
        print("  " + line)
    print(f"\nTable written to {args.out}")


if __name__ == "__main__":
    main()
