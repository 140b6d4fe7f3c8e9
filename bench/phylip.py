"""Writes a condensed metric as a square PHYLIP distance matrix for the NJ programs."""

import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from common import condensed_offset


def label(i):
    return f"p{i}"


def _rows_text(args):
    path, n, lo, hi, integral = args
    metric = np.load(path, mmap_mode="r")
    fmt = "%d" if integral else "%.9g"
    out = []
    for i in range(lo, hi):
        row = np.empty(n)
        row[i] = 0.0
        # Column i of the rows above i: entry (k, i) for k < i sits at offset(k) + i - k - 1.
        k = np.arange(i)
        row[:i] = metric[condensed_offset(k, n) + i - k - 1]
        start = condensed_offset(i, n)
        row[i + 1 :] = metric[start : start + n - 1 - i]
        line = (fmt + " ") * n % tuple(row.tolist())
        out.append(f"{label(i):<10} {line}\n")
    return "".join(out).encode()


def write_phylip(metric_path, n, out_path, workers=None):
    metric = np.load(metric_path, mmap_mode="r")
    integral = bool(np.all(np.asarray(metric[: min(len(metric), 100_000)]) % 1 == 0))
    workers = workers or os.cpu_count() or 1
    step = max(1, n // (8 * workers))
    chunks = [(metric_path, n, lo, min(n, lo + step), integral) for lo in range(0, n, step)]
    with open(out_path, "wb") as f, ProcessPoolExecutor(workers) as pool:
        f.write(f"{n}\n".encode())
        for text in pool.map(_rows_text, chunks):
            f.write(text)
