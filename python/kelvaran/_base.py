"""What every layer of the package shares: distortion summaries and trial scores, the sampled
pairs they are taken on, the core count and the fit criteria. Imports nothing of the package."""

import math
import os
from typing import NamedTuple, Optional, Sequence, Tuple

import numpy as np

#: The criteria of `Tree.refit`.
FIT_CRITERIA = ("ols", "relative")

#: Point pairs `Tree.distortion` samples by default beyond the dense limit, and on which
#: on-demand trials are scored.
DEFAULT_PAIRS = 20000


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


class Distortion(NamedTuple):
    """How far tree path lengths d_T are from the input distances d, over all point pairs."""

    average: float
    """Mean of |d_T - d| / d over pairs with d > 0 (nan when there are none)."""
    maximum: float
    """Maximum of |d_T - d| / d over pairs with d > 0 (nan when there are none)."""
    l1: float
    """Mean of |d_T - d| over all pairs."""
    linf: float
    """Maximum of |d_T - d| over all pairs."""


def distortion_summary(lengths: np.ndarray, distances: np.ndarray) -> Distortion:
    """The `Distortion` of `lengths` against `distances`, pair by pair."""
    err = np.abs(lengths - distances)
    positive = distances > 0
    rel = err[positive] / distances[positive]
    average = float(rel.mean()) if rel.size else math.nan
    maximum = float(rel.max()) if rel.size else math.nan
    return Distortion(average, maximum, float(err.mean()), float(err.max()))


def sample_pairs(n: int, k: int, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """k point pairs (u, v), u != v, drawn uniformly with numpy's PCG64 from `seed`, sorted by u
    so that graph searches from one vertex are shared."""
    rng = np.random.default_rng(seed)
    u = rng.integers(0, n, size=k, dtype=np.int64)
    v = rng.integers(0, n - 1, size=k, dtype=np.int64)
    v += v >= u
    order = np.argsort(u, kind="stable")
    return u[order], v[order]


def trial_score(summary: Sequence[float]) -> Tuple[float, float]:
    """The key by which trials are ranked, least first."""
    # Trees of all-zero data have no relative distortion; the additive error decides then.
    average = summary[0] if not math.isnan(summary[0]) else 0.0
    return (average, summary[2])


def reported_score(summary: Optional[Sequence[float]], factor: float = 1.0) -> Optional[float]:
    """`Tree.score` of a trial whose summary was taken on data divided by `factor`."""
    if summary is None:
        return None
    return float(summary[0]) if not math.isnan(summary[0]) else float(summary[2]) * factor
