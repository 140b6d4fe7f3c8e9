"""treerep on random tree metrics and on Euclidean points in 10 dimensions.

Usage: python bench/treerep.py [N ...]   (default 1000 2000 4000 8000 16384)

Each size runs in a fresh interpreter so that its peak resident set is its own. The floor is
one pass over the input array (metric.sum()); treerep cannot beat reading its input.
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from common import INPUTS

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(tool, kind, n, path):
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "tools.py"), tool, kind, str(n), path],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout.splitlines()[-1])


def main(sizes):
    with tempfile.TemporaryDirectory(prefix="treerep-bench-") as tmp:
        for kind in ("tree", "euclid10"):
            print(f"\n{kind} metrics" if kind == "tree" else "\nEuclidean points, 10 dimensions")
            print(
                f"{'N':>6} {'input MiB':>10} {'treerep s':>10} {'peak MiB':>9} "
                f"{'floor s':>9} {'treerep/floor':>14} {'distortion':>11}"
            )
            for n in sizes:
                path = os.path.join(tmp, f"{kind}-{n}.npy")
                np.save(path, INPUTS[kind][0](n, np.random.default_rng(n)))
                ours = measure("treerep", kind, n, path)
                floor = measure("floor", kind, n, path)
                os.remove(path)
                print(
                    f"{n:>6} {ours['input_mib']:>10.1f} {ours['seconds']:>10.3f} "
                    f"{ours['peak_mib']:>9.1f} {floor['seconds']:>9.4f} "
                    f"{ours['seconds'] / floor['seconds']:>14.1f} {ours['distortion']:>11.2e}",
                    flush=True,
                )


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 2000, 4000, 8000, 16384])
