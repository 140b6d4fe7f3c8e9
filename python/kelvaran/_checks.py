"""The checks of the parameters every front end takes (`embed`, `embed_points`, `Tree`'s
methods, `to_hyperbolic` and the command line), each with the one message that names it."""

import math
import numbers
from typing import Any, Optional, Sequence

from ._base import FIT_CRITERIA, available_cores

#: The ways `embed` and `embed_points` keep distances.
DISTANCE_MODES = ("auto", "dense", "on_demand")
#: Metrics `embed_points` computes between coordinates.
POINT_METRICS = ("euclidean", "cosine", "manhattan")
#: The tree builders `embed` chooses among.
TOPOLOGIES = ("auto", "divisive", "nj", "spanning")
#: What trials and candidate trees are ranked by.
SCORES = ("distortion", "map")
#: The most dimensions `to_hyperbolic` takes: a walk down the tree keeps a dim x dim rotation
#: per level, and the ancestor table one per entry.
MAX_HYPERBOLIC_DIM = 64


def _is_whole(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def check_count(value: Any, name: str, *, or_none: bool = False) -> int:
    """`value` as an int >= 1; `or_none` says in the message that None would do too."""
    if not _is_whole(value) or value < 1:
        allowed = "None or a whole number" if or_none else "a whole number"
        raise ValueError(f"{name} must be {allowed} >= 1; got {value!r}")
    return int(value)


def check_dim(dim: Any) -> int:
    """The dimensions of a hyperbolic embedding: a whole number from 2 to MAX_HYPERBOLIC_DIM."""
    if not _is_whole(dim) or not 2 <= int(dim) <= MAX_HYPERBOLIC_DIM:
        raise ValueError(f"dim must be a whole number from 2 to {MAX_HYPERBOLIC_DIM}; got {dim!r}")
    return int(dim)


def check_trials(trials: Any) -> int:
    return check_count(trials, "trials")


def check_seed(seed: Any) -> Optional[int]:
    """None, or a seed in [0, 2**32) as an int."""
    if seed is None:
        return None
    if not _is_whole(seed) or not 0 <= int(seed) < 2**32:
        raise ValueError(f"seed must be None or a whole number in [0, 2**32); got {seed!r}")
    return int(seed)


def check_jobs(n_jobs: Any) -> int:
    """The threads to run trials on: n_jobs >= 1, or every core for -1."""
    if not _is_whole(n_jobs) or not (int(n_jobs) >= 1 or int(n_jobs) == -1):
        raise ValueError(
            f"n_jobs must be a whole number >= 1, or -1 for every core; got {n_jobs!r}"
        )
    if int(n_jobs) == -1:
        return available_cores()
    return int(n_jobs)


def check_positive(value: Any, name: str, why: str = "") -> float:
    """`value` as a float, once checked to be a finite number > 0."""
    if (
        isinstance(value, bool)
        or not isinstance(value, numbers.Real)
        or not math.isfinite(value)
        or value <= 0
    ):
        raise ValueError(f"{name} must be a finite number > 0; got {value!r}{why}")
    return float(value)


def check_tol(tol: Any, name: str = "tol") -> float:
    """`tol` as a float, once checked to be a finite number > 0.

    The construction treats tol <= 0 as "merge nothing", under which rounding in sums of
    distances is never absorbed and even exact tree metrics come out with spurious vertices.
    """
    return check_positive(
        tol,
        name,
        f" ({name} <= 0 would merge nothing, so rounding would add spurious Steiner vertices)",
    )


def check_choice(value: Any, name: str, choices: Sequence[str]) -> str:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}; got {value!r}")
    return value


def check_mode(distances: Any) -> str:
    return check_choice(distances, "distances", DISTANCE_MODES)


def check_topology(topology: Any) -> str:
    return check_choice(topology, "topology", TOPOLOGIES)


def check_score(score: Any) -> str:
    return check_choice(score, "score", SCORES)


def check_metric(metric: Any) -> str:
    return check_choice(metric, "metric", POINT_METRICS)


def check_criterion(criterion: Any) -> str:
    return check_choice(criterion, "criterion", FIT_CRITERIA)


def check_refine(refine: Any) -> Optional[str]:
    """The fit criterion `refine` asks for, or None."""
    if refine is False or refine is None:
        return None
    if refine is True:
        # Measured: ordinary least squares gives the lower average relative distortion on
        # every input tried, in 2 passes over the pairs against up to hundreds.
        return "ols"
    if isinstance(refine, str) and refine in FIT_CRITERIA:
        return refine
    raise ValueError(f"refine must be False, True, 'ols' or 'relative'; got {refine!r}")
