"""Type stubs for kelvaran._core, the package's native module."""

from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

class HyperbolicForm:
    @property
    def tau(self) -> float: ...
    @property
    def dim(self) -> int: ...
    @property
    def root(self) -> int: ...
    @property
    def n_points(self) -> int: ...
    @property
    def height(self) -> float: ...
    @property
    def vertices(self) -> npt.NDArray[np.int64]: ...
    @property
    def float64_exact(self) -> bool: ...
    @property
    def added_distortion(self) -> float: ...
    def largest_float64_tau(self) -> float: ...
    def coordinates(self, model: str) -> npt.NDArray[np.float64]: ...
    def distance(self, u: int, v: int) -> float: ...
    def pair_distances(self, u: npt.ArrayLike, v: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def tree_distances(self, u: npt.ArrayLike, v: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def point_distances(self, threads: int = 0) -> npt.NDArray[np.float64]: ...
    def map_score(
        self,
        rows: Sequence[int],
        offset: npt.ArrayLike,
        neighbour: Sequence[int],
        threads: int = 0,
    ) -> float: ...
    def parents(
        self,
    ) -> Tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.int32],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
    ]: ...

def build_hyperbolic(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    tau: Optional[float] = None,
    root: Optional[int] = None,
    dim: int = 2,
) -> HyperbolicForm: ...
def sphere_spread(dim: int, count: int) -> npt.NDArray[np.float64]: ...
def largest_float64_tau(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    root: Optional[int] = None,
    dim: int = 2,
) -> float: ...
def construct(
    metric: npt.ArrayLike,
    n: int,
    tol: float,
    seed: int,
    parallel: bool = False,
    n_threads: int = 1,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def tree_distortion(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    metric: npt.ArrayLike,
    n_threads: int = 1,
) -> Tuple[float, float, float, float]: ...
def tree_point_distances(
    n_points: int, edges: npt.ArrayLike, lengths: npt.ArrayLike, n_threads: int = 1
) -> npt.NDArray[np.float64]: ...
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
def fit_edge_lengths_on_pairs(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    i: npt.ArrayLike,
    j: npt.ArrayLike,
    d: npt.ArrayLike,
    criterion: str = "ols",
    max_passes: int = 200,
    n_threads: int = 1,
    tolerance: float = 1e-10,
    min_progress: float = 0.0,
) -> Tuple[npt.NDArray[np.float64], int, float]: ...
def pair_fit_objective(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    i: npt.ArrayLike,
    j: npt.ArrayLike,
    d: npt.ArrayLike,
    criterion: str = "ols",
) -> float: ...
def sample_pairs(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    per_point: int = 32,
    near: int = -1,
    seed: int = 0,
    landmarks: int = 0,
    n_threads: int = 1,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def sampled_point_distances(
    x: npt.ArrayLike,
    i: npt.ArrayLike,
    j: npt.ArrayLike,
    metric: str = "euclidean",
    n_threads: int = 1,
) -> npt.NDArray[np.float64]: ...
def sampled_array_distances(
    values: npt.ArrayLike, n: int, i: npt.ArrayLike, j: npt.ArrayLike, n_threads: int = 1
) -> npt.NDArray[np.float64]: ...
def sampled_graph_distances(
    offsets: npt.ArrayLike,
    targets: npt.ArrayLike,
    i: npt.ArrayLike,
    j: npt.ArrayLike,
    n_threads: int = 1,
) -> npt.NDArray[np.float64]: ...
def neighbour_joining(
    n_points: int, metric: npt.NDArray[np.float64], n_threads: int = 1
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Classic neighbour joining through top-hit lists on condensed float64 distances (read in
    place); (edges, lengths) over points 0..n_points-1 (leaves) and internal vertices
    n_points.., lengths >= 0, as `fit_edge_lengths` and `Tree.from_arrays` take them. The same
    tree for any n_threads; one N x N matrix of memory; ValueError for bad input."""
    ...

def construct_points(
    x: npt.ArrayLike, metric: str, tol: float, seed: int, n_threads: int = 1
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], Dict[str, int]]: ...
def construct_graph(
    offsets: npt.ArrayLike, targets: npt.ArrayLike, tol: float, seed: int, n_threads: int = 1
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], Dict[str, int]]: ...
def construct_stored(
    metric: npt.ArrayLike, n: int, tol: float, seed: int, n_threads: int = 1
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], Dict[str, int]]: ...

ChunkResult = Tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int32],
    npt.NDArray[np.float64],
    npt.NDArray[np.uint8],
    npt.NDArray[np.int64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.int64],
]

def partition_chunk(
    x: npt.ArrayLike,
    first: int,
    metric: str,
    tol: float,
    label: npt.ArrayLike,
    vertex: npt.ArrayLike,
    value: npt.ArrayLike,
    steps: npt.ArrayLike,
    pairs: npt.ArrayLike,
) -> ChunkResult: ...
def merge_chunk(
    x: npt.ArrayLike,
    first: int,
    metric: str,
    label: npt.ArrayLike,
    vertex: npt.ArrayLike,
    value: npt.ArrayLike,
    step: int,
    steiner: int,
    into: int,
    into_row: int,
    before: npt.ArrayLike,
) -> ChunkResult: ...
def stream_key(parent: int, zone: int) -> int: ...
def root_stream_key(seed: int) -> int: ...
def stream_shuffle(ids: npt.ArrayLike, key: int) -> npt.NDArray[np.int32]: ...
def split_listed(
    points: npt.ArrayLike, zone: npt.ArrayLike, chunk_of: npt.ArrayLike, chunks: int
) -> Tuple[List[npt.NDArray[np.int32]], npt.NDArray[np.int64]]: ...
def split_zones(
    x: npt.ArrayLike, metric: str, tol: float, seed: int, zone_points: int, n_threads: int = 1
) -> Tuple[
    Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64]],
    List[
        Tuple[
            npt.NDArray[np.int32],
            npt.NDArray[np.int32],
            Tuple[int, int, int],
            int,
            npt.NDArray[np.int32],
            npt.NDArray[np.float64],
        ]
    ],
    int,
]: ...
def construct_zones(
    x: npt.ArrayLike,
    n: int,
    metric: str,
    tol: float,
    ids: npt.ArrayLike,
    cell_ids: npt.ArrayLike,
    cell_values: npt.ArrayLike,
    zones: Sequence[Tuple[npt.ArrayLike, Tuple[int, int, int], int]],
    n_threads: int = 1,
) -> List[Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64]]]: ...
def stitch_zones(
    n: int, parts: Sequence[Tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike]]
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def point_distances(x: npt.ArrayLike, metric: str) -> npt.NDArray[np.float64]: ...
def distances_from(x: npt.ArrayLike, point: int, metric: str) -> npt.NDArray[np.float64]: ...
def tree_pair_distances(
    n_points: int, edges: npt.ArrayLike, lengths: npt.ArrayLike, u: npt.ArrayLike, v: npt.ArrayLike
) -> npt.NDArray[np.float64]: ...
def point_pair_distances(
    x: npt.ArrayLike, u: npt.ArrayLike, v: npt.ArrayLike, metric: str
) -> npt.NDArray[np.float64]: ...
def spanning_tree(
    offsets: npt.ArrayLike,
    targets: npt.ArrayLike,
    weights: Optional[npt.ArrayLike] = None,
    root: Optional[int] = None,
    lam: float = 0.02,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], int]: ...
def tree_map_score(
    n_points: int,
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    offsets: npt.ArrayLike,
    targets: npt.ArrayLike,
    sample: int = 0,
    seed: int = 0,
    n_threads: int = 1,
) -> Tuple[float, float, int, int]: ...
