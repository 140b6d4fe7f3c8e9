"""kelvaran's neighbour joining with top-hit lists beside other neighbour joining programs.

Usage: python bench/nj.py [--sizes N ...] [--classic-up-to N] [--skbio-up-to N]

Inputs (one per size, seeded):
  A  every vertex of a random recursive tree (lengths U[1, 2]) as a point, plus 0.5 times
     the Euclidean distances of random points in the unit square;
  B  the leaves of a random binary tree (lengths U[1, 2]), each distance times
     1 + 0.1 N(0, 1), clipped positive; scored against the input and the clean tree metric.
Tools: kelvaran._core.neighbour_joining on one thread (OMP_NUM_THREADS=1, n_threads=1) and
on every core; Clearcut relaxed (its default) and classic (-N); quicktree; scikit-bio's nj.
Every run is a fresh interpreter; in-process peaks include the loaded input, external ones are
the program's own (/usr/bin/time) and their seconds include reading the PHYLIP text. Distortion
is the mean of |d_T - d| / d over the same 200,000 sampled pairs for every tool. Ratios: a
peer's seconds over kelvaran's on every core, and each distortion over classic Clearcut's. "RF to kelvaran" is the Robinson-Foulds distance (splits in
one tree and not the other, halved) to kelvaran's tree: 0 for an exhaustive classic neighbour
joining means the top-hit lists made the same choices.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import condensed_offset, mib, peak_rss_mib, random_tree_metric  # noqa: E402

TIMEOUT = 900


def noisy_tree_a(n, rng):
    from scipy.spatial.distance import pdist

    metric = random_tree_metric(n, rng)
    metric += 0.5 * pdist(rng.random((n, 2)))
    return metric, None


def binary_tree_leaves(n, rng):
    """Condensed path lengths between the n leaves of a random binary tree (each step splits a
    random leaf in two), leaves labelled in random order. Each vertex's row over the leaves in
    preorder follows from its parent's by one shift and one slice, as in random_tree_metric."""
    parent, weight, leaves = [-1], [0.0], [0]
    for _ in range(n - 1):
        k = int(rng.integers(len(leaves)))
        at = leaves[k]
        first = len(parent)
        parent += [at, at]
        weight += rng.uniform(1.0, 2.0, 2).tolist()
        leaves[k] = first
        leaves.append(first + 1)
    vertices = len(parent)
    children = [[] for _ in range(vertices)]
    for v in range(1, vertices):
        children[parent[v]].append(v)
    # leaf ranks in preorder and each vertex's range of them
    lo = np.zeros(vertices, dtype=np.int64)
    hi = np.zeros(vertices, dtype=np.int64)
    depth = np.zeros(vertices)
    order, stack = [], [0]
    while stack:
        v = stack.pop()
        order.append(v)
        for c in reversed(children[v]):
            depth[c] = depth[v] + weight[c]
            stack.append(c)
    rank = 0
    leaf_depth = np.zeros(n)
    for v in order:
        if not children[v]:
            lo[v] = rank
            leaf_depth[rank] = depth[v]
            rank += 1
    for v in reversed(order):
        if children[v]:
            lo[v] = min(lo[c] for c in children[v])
            hi[v] = max(hi[c] for c in children[v])
        else:
            hi[v] = lo[v] + 1
    label_of_rank = rng.permutation(n)
    rank_of_label = np.argsort(label_of_rank)
    metric = np.empty(n * (n - 1) // 2)
    rows = {0: leaf_depth.copy()}
    stack = [0]
    while stack:
        v = stack.pop()
        row = rows.pop(v)
        if not children[v]:
            label = int(label_of_rank[lo[v]])
            if label < n - 1:
                start = condensed_offset(label, n)
                metric[start : start + n - 1 - label] = row[rank_of_label[label + 1 :]]
            continue
        for c in children[v]:
            child = row + weight[c]
            child[lo[c] : hi[c]] -= 2 * weight[c]
            rows[c] = child
            stack.append(c)
    return metric


def noisy_tree_b(n, rng):
    clean = binary_tree_leaves(n, rng)
    noisy = clean * (1 + 0.1 * rng.standard_normal(clean.size))
    np.maximum(noisy, 1e-6, out=noisy)
    return noisy, clean


KINDS = {"A": noisy_tree_a, "B": noisy_tree_b}
SEEDS = {"A": 18, "B": 19}


def splits(tree, n):
    """The non-trivial splits of a tree (a bench `trees.Tree`, hung from point 0) as bit masks
    of the points below each edge."""
    parent = tree.up[0]
    mask = [0] * len(parent)
    for p in range(n):
        mask[p] = 1 << p
    for v in np.argsort(-tree.level, kind="stable").tolist():
        if parent[v] != v:
            mask[parent[v]] |= mask[v]
    return {m for v, m in enumerate(mask) if parent[v] != v and 2 <= bin(m).count("1") <= n - 2}


def one_run(tool, n, metric_path, clean_path, phylip_path):
    """Runs one tool in this interpreter and prints its JSON line."""
    import trees
    import tools

    metric = np.load(metric_path)
    result = {"tool": tool, "n": n, "input_mib": mib(metric)}
    if tool.startswith("kelvaran"):
        from kelvaran import _core

        threads = 1 if tool == "kelvaran-1" else (os.cpu_count() or 1)
        seconds, (edges, lengths) = tools.timed(lambda: _core.neighbour_joining(n, metric, threads))
        peak = peak_rss_mib()
        tree = trees.Tree(edges[:, 0], edges[:, 1], lengths, n)
    elif tool == "skbio-nj":
        seconds, peak, tree = tools.run_in_process("skbio-nj", "tree", n, metric)
    else:
        tools.EXTERNAL["clearcut-classic"] = lambda phy, out: (
            ["clearcut", "-q", "-N", f"--in={phy}", f"--out={out}"],
            None,
        )
        del metric
        seconds, peak, tree = tools.run_external(tool, n, phylip_path, os.path.dirname(phylip_path))
        metric = np.load(metric_path, mmap_mode="r")
    result.update(seconds=seconds, peak_mib=peak)
    ours_path = os.path.join(os.path.dirname(metric_path), "kelvaran.npz")
    if tool == "kelvaran-all":
        np.savez(ours_path, edges=edges, lengths=lengths)
    if os.path.exists(ours_path):
        saved = np.load(ours_path)
        ours = trees.Tree(saved["edges"][:, 0], saved["edges"][:, 1], saved["lengths"], n)
        result["rf"] = len(splits(tree, n) ^ splits(ours, n)) // 2
    result["distortion"] = trees.mean_relative_distortion(tree, np.asarray(metric), n)[0]
    if clean_path:
        clean = np.load(clean_path, mmap_mode="r")
        result["clean_distortion"] = trees.mean_relative_distortion(tree, np.asarray(clean), n)[0]
    print(json.dumps(result))


def run_tool(tool, n, paths):
    env = dict(os.environ)
    if tool == "kelvaran-1":
        env["OMP_NUM_THREADS"] = "1"
    cmd = [sys.executable, os.path.abspath(__file__), "--one", tool, str(n), *paths]
    try:
        done = subprocess.run(
            cmd, capture_output=True, text=True, timeout=TIMEOUT, env=env, cwd=HERE
        )
    except subprocess.TimeoutExpired:
        return {"tool": tool, "error": f"over {TIMEOUT} s"}
    if done.returncode != 0:
        return {"tool": tool, "error": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def table(n, kind, rows):
    by_tool = {r["tool"]: r for r in rows}
    ours = by_tool.get("kelvaran-all", {}).get("seconds")
    classic = by_tool.get("clearcut-classic", {})
    print(f"\n### {kind}, N = {n:,} (input {rows[0].get('input_mib', 0):.0f} MiB)")
    head = (
        "| tool | seconds | peer / kelvaran (all cores) | peak MiB | RF to kelvaran | "
        "distortion | vs classic |"
    )
    if kind == "B":
        head += " vs clean | vs classic |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for r in rows:
        if "error" in r:
            print(f"| {r['tool']} | {r['error']} |")
            continue
        ratio = f"{r['seconds'] / ours:.1f}" if ours else "—"
        cells = [
            r["tool"],
            f"{r['seconds']:.2f}",
            ratio,
            f"{r['peak_mib']:.0f}",
            str(r.get("rf", "—")),
            f"{r['distortion']:.4f}",
            f"{r['distortion'] / classic['distortion']:.3f}" if "distortion" in classic else "—",
        ]
        if kind == "B":
            cells += [
                f"{r['clean_distortion']:.4f}",
                f"{r['clean_distortion'] / classic['clean_distortion']:.3f}"
                if "clean_distortion" in classic
                else "—",
            ]
        print("| " + " | ".join(cells) + " |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 8000])
    parser.add_argument(
        "--classic-up-to",
        type=int,
        default=8000,
        help="largest N for the O(N^3) programs (Clearcut -N, quicktree)",
    )
    parser.add_argument("--skbio-up-to", type=int, default=2000)
    args = parser.parse_args()
    from phylip import write_phylip

    print(f"{os.cpu_count()} cores")
    for n in args.sizes:
        for kind, make in KINDS.items():
            with tempfile.TemporaryDirectory() as work:
                metric, clean = make(n, np.random.default_rng(SEEDS[kind] * 100_000 + n))
                metric_path = os.path.join(work, "metric.npy")
                np.save(metric_path, metric)
                clean_path = ""
                if clean is not None:
                    clean_path = os.path.join(work, "clean.npy")
                    np.save(clean_path, clean)
                del metric, clean
                phylip_path = os.path.join(work, "metric.phy")
                write_phylip(metric_path, n, phylip_path)
                tools = ["kelvaran-all", "kelvaran-1", "clearcut"]
                if n <= args.classic_up_to:
                    tools += ["clearcut-classic", "quicktree"]
                if n <= args.skbio_up_to:
                    tools.append("skbio-nj")
                rows = [run_tool(t, n, [metric_path, clean_path, phylip_path]) for t in tools]
                table(n, kind, rows)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        a = sys.argv[2:]
        one_run(a[0], int(a[1]), a[2], a[3], a[4])
    else:
        main()
