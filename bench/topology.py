"""embed's defaults (refined, topology="auto") against the bare construction (the fast path)
and neighbour joining, side by side on a noisy tree metric and a Euclidean 10-D cloud: mean
relative distortion (for the noisy tree also against the clean tree metric beneath it),
seconds, and each row's time as a multiple of the fast path's.

    OMP_NUM_THREADS=1 python bench/topology.py [--n 2000] [--seed 1] [--repeat 3]
"""

import argparse

import numpy as np

import kelvaran
from common import best_time, euclidean_metric
from kelvaran_helpers import noisy_binary_tree_metric

# The fast path first: the other rows' times are given as multiples of it.
ROWS = [
    ("topology='divisive', refine=False", {"topology": "divisive", "refine": False}),
    ("defaults (refine=True, topology='auto')", {}),
    ("topology='divisive' (refined)", {"topology": "divisive"}),
    ("topology='nj' (refined)", {"topology": "nj"}),
    ("topology='nj', refine=False", {"topology": "nj", "refine": False}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    noisy, clean = noisy_binary_tree_metric(args.n, args.seed)
    inputs = [
        (f"noisy tree (binary tree leaves, U[1,2], x(1 + 0.1 N(0,1))), N={args.n}", noisy, clean),
        (
            f"Euclidean 10-D, N={args.n}",
            euclidean_metric(args.n, np.random.default_rng(args.seed)),
            None,
        ),
    ]
    for title, metric, truth in inputs:
        print(title)
        header = f"  {'call':42s} {'kept':9s} {'distortion':>10s}"
        header += f" {'vs clean':>9s}" if truth is not None else ""
        print(header + f" {'seconds':>8s} {'x fast':>7s}")
        fast = None
        for name, kwargs in ROWS:
            seconds, tree = best_time(
                lambda: kelvaran.embed(metric, seed=args.seed, **kwargs), args.repeat
            )
            fast = fast or seconds
            line = f"  {name:42s} {tree.topology:9s} {tree.distortion(metric).average:10.4f}"
            if truth is not None:
                line += f" {tree.distortion(truth).average:9.4f}"
            print(line + f" {seconds:8.3f} {seconds / fast:7.1f}")


if __name__ == "__main__":
    main()
