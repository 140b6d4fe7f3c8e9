"""Seconds and peak traced memory per cell of the text readers on a random square matrix, and
the seconds to refuse a 4 MB first line.

Usage: python bench/readers.py [N ...]   (default 1000 and 3000 points)
"""

import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

from kelvaran.io import read_input


def _files(n, folder):
    d = np.random.default_rng(0).random((n, n))
    d = np.round(d + d.T, 6)
    np.fill_diagonal(d, 0)
    names = [f"t{i}" for i in range(n)]
    rows = [" ".join(f"{v:.6f}" for v in row) for row in d]
    csv = folder / "d.csv"
    csv.write_text("\n".join(f"{name}," + row.replace(" ", ",") for name, row in zip(names, rows)))
    phy = folder / "d.phy"
    phy.write_text(f"{n}\n" + "\n".join(f"{name:<10}{row}" for name, row in zip(names, rows)))
    return {"csv": csv, "phylip": phy}


def main(sizes):
    print(f"{'format':<8}{'N':>7}{'MiB':>9}{'seconds':>10}{'peak bytes/cell':>17}")
    for n in sizes:
        with tempfile.TemporaryDirectory() as folder:
            for fmt, path in _files(n, Path(folder)).items():
                tracemalloc.start()
                start = time.perf_counter()
                matrix, _ = read_input(path)
                seconds = time.perf_counter() - start
                peak = tracemalloc.get_traced_memory()[1]
                tracemalloc.stop()
                assert matrix.shape == (n, n)
                print(
                    f"{fmt:<8}{n:>7}{path.stat().st_size / 2**20:>9.1f}{seconds:>10.2f}"
                    f"{peak / n / n:>17.1f}"
                )


def wide_first_lines():
    """Seconds to refuse one 4 MB first line: 16,000 quoted names, and 2 million zeros."""
    lines = {
        "quoted": ",".join(f'"{"n" * 240}{i}"' for i in range(16000)),
        "zeros": ",".join(["0"] * (2 << 20)),
    }
    print(f"{'first line':<12}{'MiB':>7}{'seconds':>10}  refusal")
    with tempfile.TemporaryDirectory() as folder:
        for what, line in lines.items():
            path = Path(folder) / "wide.csv"
            path.write_text(line + "\n")
            start = time.perf_counter()
            try:
                read_input(path)
            except ValueError as exc:
                message = str(exc).split(": ", 1)[-1]
            seconds = time.perf_counter() - start
            print(f"{what:<12}{len(line) / 2**20:>7.1f}{seconds:>10.2f}  {message}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 3000])
    wide_first_lines()
