"""How late Ctrl-C stops the hyperbolic conversion and the embedding's native methods.

Usage: python bench/hyperbolic_interrupts.py [N] [delay ...]   (default 1500000; 0.25 1 2 3)

On a random tree of N points (each vertex hung from a uniformly drawn earlier one, unit edges,
as in the Ctrl-C test), each call runs once to completion for its duration, then once per delay
with SIGALRM raising KeyboardInterrupt that many seconds in: the figure is the time from the
alarm to the exception reaching Python, '-' where the call finished first. Distances run on a
16,384-point tree of the same kind, the largest that `distances()` accepts.
"""

import signal
import sys
import time

import numpy as np

from kelvaran import _core


def random_tree(n):
    parent = (np.random.default_rng(0).random(n - 1) * np.arange(1, n)).astype(np.int64)
    edges = np.sort(np.column_stack([parent, np.arange(1, n)]), axis=1)
    return edges, np.ones(n - 1)


class Alarm(KeyboardInterrupt):
    pass


def on_alarm(signum, frame):
    raise Alarm()


def latency(call, delay):
    """Seconds from the alarm to the exception, or None when the call finished first."""
    signal.setitimer(signal.ITIMER_REAL, delay)
    due = time.monotonic() + delay
    try:
        call()
    except Alarm:
        return time.monotonic() - due
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return None


def main():
    args = sys.argv[1:]
    n = int(args[0]) if args else 1_500_000
    delays = [float(x) for x in args[1:]] or [0.25, 1.0, 2.0, 3.0]
    signal.signal(signal.SIGALRM, on_alarm)
    edges, lengths = random_tree(n)
    form = _core.build_hyperbolic(n, edges, lengths, None, None)
    small_edges, small_lengths = random_tree(16_384)
    small = _core.build_hyperbolic(16_384, small_edges, small_lengths, None, None)
    rows = [0, n // 2]
    neighbour = []
    offset = [0]
    for r in rows:
        near = sorted({int(w) for w in edges[(edges == r).any(axis=1)].ravel()} - {r})
        neighbour += near
        offset.append(len(neighbour))
    offset_array = np.array(offset, dtype=np.uint64)
    calls = {
        "build tau=1 root=0": lambda: _core.build_hyperbolic(n, edges, lengths, 1.0, 0),
        "build tau=1 root=centre": lambda: _core.build_hyperbolic(n, edges, lengths, 1.0, None),
        "build tau=default root=0": lambda: _core.build_hyperbolic(n, edges, lengths, None, 0),
        "build tau=default root=centre": lambda: _core.build_hyperbolic(
            n, edges, lengths, None, None
        ),
        "largest_float64_tau (arrays)": lambda: _core.largest_float64_tau(n, edges, lengths, 0),
        "form.largest_float64_tau()": form.largest_float64_tau,
        "coordinates poincare": lambda: form.coordinates("poincare"),
        "coordinates hyperboloid": lambda: form.coordinates("hyperboloid"),
        "added_distortion": lambda: form.added_distortion,
        "point_distances (16,384 points)": small.point_distances,
        "map_score (2 rows)": lambda: form.map_score(rows, offset_array, neighbour),
    }
    print(
        f"N = {n:,}; latency in seconds after the alarm at "
        + ", ".join(f"{d:g}" for d in delays)
        + " s"
    )
    print(f"{'call':34s} {'runs for':>9s} " + " ".join(f"{d:>7g}" for d in delays))
    for name, call in calls.items():
        start = time.monotonic()
        call()
        took = time.monotonic() - start
        late = [latency(call, d) if d < took else None for d in delays]
        cells = " ".join(f"{'-':>7s}" if x is None else f"{x:7.3f}" for x in late)
        print(f"{name:34s} {took:8.2f}s {cells}", flush=True)


if __name__ == "__main__":
    main()
