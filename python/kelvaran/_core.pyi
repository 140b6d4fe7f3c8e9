"""Type stubs for kelvaran._core, the package's native module."""

from typing import Tuple

import numpy as np
import numpy.typing as npt

def fit_edge_lengths(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    metric: npt.NDArray[np.float64],
    criterion: str = "ols",
    max_passes: int = 200,
    n_threads: int = 1,
    tolerance: float = 1e-10,
) -> Tuple[npt.NDArray[np.float64], int, float]: ...
