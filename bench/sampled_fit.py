"""The OLS fit on sampled pairs against its pass budget: distortion on 200,000 uniform pairs
and seconds of the bare construction tree refitted with a few budgets, on uniform 10-D points;
at 16,384 points also the full (every pair) OLS fit's distortion for comparison.

    python bench/sampled_fit.py [N ...] [--passes P ...]   (default 16384 100000 1000000)

At 10^6 points only the first two budgets run. Seconds of sampling and distances are printed
with the pair count.
"""

import sys
import time

import numpy as np

import kelvaran
from kelvaran import _core
from kelvaran.tree import Tree

BUDGETS = (10, 30, 60, 200)


def main(sizes, budgets):
    for n in sizes:
        X = np.random.default_rng(n).random((n, 10))
        tree = kelvaran.embed_points(
            X, seed=1, topology="divisive", refine=False, distances="on_demand"
        )
        edges, lengths = tree.edge_arrays()

        def distortion(fitted):
            t = Tree.from_arrays(edges, fitted, n)
            return t.distortion(X, metric="euclidean", pairs=200_000, seed=987_654).average

        start = time.perf_counter()
        i, j = _core.sample_pairs(n, edges, lengths, n_threads=1)
        sampled = time.perf_counter()
        d = _core.sampled_point_distances(X, i, j, "euclidean", 1)
        measured = time.perf_counter()
        print(
            f"N = {n}: {i.size} pairs (sampled in {sampled - start:.1f} s, distances "
            f"{measured - sampled:.1f} s), bare distortion {distortion(lengths):.4f}"
        )
        print(f"{'passes':>8} {'used':>6} {'seconds':>8} {'objective':>14} {'distortion':>10}")
        for budget in budgets if n < 1_000_000 else budgets[:2]:
            start = time.perf_counter()
            fitted, used, objective = _core.fit_edge_lengths_on_pairs(
                n, edges, lengths, i, j, d, "ols", max_passes=budget, n_threads=1
            )
            seconds = time.perf_counter() - start
            print(
                f"{budget:>8} {used:>6} {seconds:>8.1f} {objective:>14.6e} "
                f"{distortion(fitted):>10.4f}"
            )
        if n <= 16_384:
            start = time.perf_counter()
            full, _, _ = _core.fit_edge_lengths(
                n, edges, lengths, _core.point_distances(X, "euclidean"), "ols", n_threads=1
            )
            print(
                f"{'full':>8} {'':>6} {time.perf_counter() - start:>8.1f} {'':>14} "
                f"{distortion(full):>10.4f}"
            )
        sys.stdout.flush()


if __name__ == "__main__":
    args = sys.argv[1:]
    cut = args.index("--passes") if "--passes" in args else len(args)
    main(
        [int(a) for a in args[:cut]] or [16_384, 100_000, 1_000_000],
        tuple(int(a) for a in args[cut + 1 :]) or BUDGETS,
    )
