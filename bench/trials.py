"""Trials on threads: `embed(D, trials=16, seed=..., n_jobs=J)` for J = 1 and every core, scoring
included, with the chosen tree checked to be the same. Prints seconds, the speed-up and the
core count.

Usage: OMP_NUM_THREADS=1 python bench/trials.py [N] [TRIALS]   (default 4000 16)
"""

import os
import sys
import time

import numpy as np
from scipy.spatial.distance import pdist

import kelvaran


def main(n, trials):
    d = pdist(np.random.default_rng(n).random((n, 10)))
    cores = len(os.sched_getaffinity(0))
    times = {}
    trees = {}
    for jobs in (1, -1):
        start = time.perf_counter()
        trees[jobs] = kelvaran.embed(d, trials=trials, seed=7, n_jobs=jobs)
        times[jobs] = time.perf_counter() - start
    assert trees[1].edges == trees[-1].edges and trees[1].trial == trees[-1].trial
    speedup = times[1] / times[-1]
    print(f"N = {n}, trials = {trials}, cores = {cores}")
    print(
        f"n_jobs=1: {times[1]:.2f} s; n_jobs=-1: {times[-1]:.2f} s; speed-up {speedup:.2f} "
        f"({speedup / cores:.2f} x the cores); trial {trees[1].trial} chosen, score "
        f"{trees[1].score:.4f}"
    )


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(args[0] if args else 4000, args[1] if len(args) > 1 else 16)
