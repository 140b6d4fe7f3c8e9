"""One measured run of one tool on one saved input, meant to run in a fresh interpreter.

Usage: python bench/tools.py TOOL KIND N METRIC.npy [MATRIX.phy]
Prints one JSON line: seconds, peak resident MiB, input MiB, distortion and its pair count.

In-process tools (treerep, linkage, skbio-nj) report this interpreter's peak resident set,
which includes the loaded input array; external programs report their own, from
/usr/bin/time -v, and their seconds include reading the PHYLIP text they are given.
"""

import json
import os
import re
import subprocess
import sys
import time

import numpy as np

from common import INPUTS, floor_seconds, mib, peak_rss_mib as peak_mib
from phylip import label
import trees

IN_PROCESS = ("treerep", "treerep-ols", "linkage", "skbio-nj")
EXTERNAL = {
    "quicktree": lambda phy, out: (["quicktree", "-in", "m", "-out", "t", phy], out),
    # clearcut's default is relaxed neighbour joining, its fast mode
    "clearcut": lambda phy, out: (["clearcut", "-q", f"--in={phy}", f"--out={out}"], None),
}


def timed(fn):
    """Best of up to three runs, repeating only while runs are quick."""
    best, result, spent = float("inf"), None, 0.0
    for _ in range(3):
        start = time.perf_counter()
        result = fn()
        took = time.perf_counter() - start
        best = min(best, took)
        spent += took
        if spent > 2.0:
            break
    return best, result


def run_in_process(tool, kind, n, metric):
    if tool == "treerep":
        import __kelvaran_embedding as ke

        tol = INPUTS[kind][1](metric)
        seconds, edges = timed(lambda: ke.treerep(metric, n, tol=tol))
        peak = peak_mib()
        return seconds, peak, trees.from_edge_dict(edges, n)
    if tool == "treerep-ols":
        # The construction and the least-squares refit of its edge lengths, timed together.
        from kelvaran import _core

        tol = INPUTS[kind][1](metric)

        def construct_and_fit():
            pairs, lengths = _core.construct(metric, n, tol, 1, parallel=True)
            fitted, _, _ = _core.fit_edge_lengths(
                n, pairs, lengths, metric, "ols", n_threads=os.cpu_count() or 1
            )
            return pairs, fitted

        seconds, (pairs, fitted) = timed(construct_and_fit)
        peak = peak_mib()
        edges = {(int(u), int(v)): float(w) for (u, v), w in zip(pairs.tolist(), fitted)}
        return seconds, peak, trees.from_edge_dict(edges, n)
    if tool == "linkage":
        from scipy.cluster.hierarchy import linkage

        seconds, z = timed(lambda: linkage(metric, "average"))
        peak = peak_mib()
        return seconds, peak, trees.from_linkage(z, n)
    if tool == "skbio-nj":
        from scipy.spatial.distance import squareform
        from skbio import DistanceMatrix
        from skbio.tree import nj

        # scikit-bio wants the square matrix; building it is left out of the seconds
        dm = DistanceMatrix(squareform(metric), ids=[label(i) for i in range(n)])
        seconds, tree = timed(lambda: nj(dm))
        peak = peak_mib()
        text = str(tree)
        del dm, tree
        return seconds, peak, trees.from_newick(text, {label(i): i for i in range(n)}, n)
    raise ValueError(tool)


def run_external(tool, n, phylip_path, workdir):
    out_path = os.path.join(workdir, f"{tool}.tre")
    cmd, stdout_path = EXTERNAL[tool](phylip_path, out_path)
    stdout = open(stdout_path, "w") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.run(
        ["/usr/bin/time", "-v", *cmd], stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=workdir
    )
    seconds = time.perf_counter() - start
    if stdout_path:
        stdout.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{tool} exited {proc.returncode}: {proc.stderr[-500:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    with open(out_path) as f:
        text = f.read()
    os.remove(out_path)
    return seconds, peak / 1024.0, trees.from_newick(text, {label(i): i for i in range(n)}, n)


def main(tool, kind, n, metric_path, phylip_path=None):
    if tool in IN_PROCESS or tool == "floor":
        metric = np.load(metric_path)
    else:
        metric = np.load(metric_path, mmap_mode="r")
    result = {"tool": tool, "kind": kind, "n": n, "input_mib": mib(metric)}
    if tool == "floor":
        result.update(seconds=floor_seconds(metric), peak_mib=peak_mib())
    else:
        if tool in IN_PROCESS:
            seconds, peak, tree = run_in_process(tool, kind, n, metric)
        else:
            seconds, peak, tree = run_external(tool, n, phylip_path, os.path.dirname(phylip_path))
        distortion, pairs, sampled = trees.mean_relative_distortion(tree, np.asarray(metric), n)
        result.update(
            seconds=seconds, peak_mib=peak, distortion=distortion, pairs=pairs, sampled=sampled
        )
    print(json.dumps(result))


if __name__ == "__main__":
    a = sys.argv[1:]
    main(a[0], a[1], int(a[2]), a[3], a[4] if len(a) > 4 else None)
