"""What the partition workers gain: the same run (seed 1, so the same tree, checked) with the
module's four workers for every list of 32 points or more, with four workers for lists of
8,192 or more only (`kelvaran._core.construct(parallel=True)`), and on one thread.

The module's run is the first call of a fresh interpreter, whose shared engine starts at seed 1.

Usage: python bench/parallel_partition.py [N ...]   (default 2000 8000 16384)
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import INPUTS
from kelvaran import _core

MODULE_RUN = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, {here!r})
from common import INPUTS
import __kelvaran_embedding as ke
make, tolerance = INPUTS[{kind!r}]
metric = make({n}, np.random.default_rng({n}))
start = time.perf_counter()
tree = ke.treerep(metric, {n}, tolerance(metric))
print(json.dumps([time.perf_counter() - start, sorted([u, v, w] for (u, v), w in tree.items())]))
"""


def module_run(kind, n):
    code = MODULE_RUN.format(here=str(Path(__file__).parent), kind=kind, n=n)
    best, edges = float("inf"), None
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        )
        seconds, edges = json.loads(out.stdout)
        best = min(best, seconds)
    return best, edges


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(sizes):
    print(
        f"{'input':>9} {'N':>6} {'module 4w s':>12} {'long lists s':>13} {'one thread s':>13} "
        f"{'one/module':>11} {'one/long':>9}"
    )
    for kind in ("tree", "euclid10"):
        make, tolerance = INPUTS[kind]
        for n in sizes:
            metric = make(n, np.random.default_rng(n))
            tol = tolerance(metric)
            module, edges = module_run(kind, n)
            long_lists, a = best_of(lambda: _core.construct(metric, n, tol, 1, parallel=True))
            one, b = best_of(lambda: _core.construct(metric, n, tol, 1, parallel=False))
            assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
            assert [[u, v, w] for (u, v), w in zip(b[0].tolist(), b[1].tolist())] == edges
            print(
                f"{kind:>9} {n:>6} {module:>12.3f} {long_lists:>13.3f} {one:>13.3f} "
                f"{one / module:>11.2f} {one / long_lists:>9.2f}"
            )


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [2000, 8000, 16384])
