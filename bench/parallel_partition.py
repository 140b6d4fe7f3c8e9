"""What the four partition workers gain: treerep with the parallel partition against the same
construction built with the sequential partition forced.

Builds the sequential variant into a temporary folder first (about a minute), then times both
builds on the same random tree metrics and Euclidean points, each run in a fresh interpreter.

Usage: python bench/parallel_partition.py [N ...]   (default 2000 8000 16384)
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

RUN = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, {here!r})
from common import INPUTS
import __kelvaran_embedding as ke
n, kind = {n}, {kind!r}
make, tolerance = INPUTS[kind]
metric = make(n, np.random.default_rng(n))
tol = tolerance(metric)
start = time.perf_counter()
ke.treerep(metric, n, tol)
print(json.dumps({{"seconds": time.perf_counter() - start, "module": ke.__file__}}))
"""


def build_sequential(target):
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", target,
         "-Ccmake.define.KELVARAN_SEQUENTIAL_PARTITION=ON",
         f"-Cbuild-dir={ROOT / 'build' / 'bench-sequential'}", str(ROOT)],
        check=True)


def timed(n, kind, module_dir=None):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    code = RUN.format(here=str(Path(__file__).parent), n=n, kind=kind)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True, cwd=tempfile.gettempdir())
    return json.loads(out.stdout.splitlines()[-1])


def main(sizes):
    with tempfile.TemporaryDirectory() as target:
        build_sequential(target)
        print(f"{'input':>9} {'N':>6} {'parallel s':>11} {'sequential s':>13} {'gain':>6}")
        for kind in ("tree", "euclid10"):
            for n in sizes:
                par = timed(n, kind)
                seq = timed(n, kind, target)
                assert seq["module"].startswith(target) and not par["module"].startswith(target)
                print(f"{kind:>9} {n:>6} {par['seconds']:>11.3f} {seq['seconds']:>13.3f} "
                      f"{seq['seconds'] / par['seconds']:>6.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [2000, 8000, 16384])
