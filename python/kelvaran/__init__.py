"""Tree embeddings of distance data and graphs by the TreeRep construction.

import kelvaran
tree = kelvaran.embed([[0, 3, 4], [3, 0, 5], [4, 5, 0]], labels=["a", "b", "c"])
print(tree.to_newick(), tree.distortion([3, 4, 5]))
"""

from importlib import metadata as _metadata

from __kelvaran_embedding import Graph

from ._base import Distortion
from ._embed import embed, embed_points
from ._input import DEFAULT_GRAPH_TOL, DEFAULT_REL_TOL
from .hyperbolic import HyperbolicEmbedding
from .tree import Tree

try:
    __version__ = _metadata.version("kelvaran")
except _metadata.PackageNotFoundError:
    __version__ = "unknown"

__all__ = [
    "embed",
    "embed_points",
    "Tree",
    "Distortion",
    "HyperbolicEmbedding",
    "Graph",
    "DEFAULT_REL_TOL",
    "DEFAULT_GRAPH_TOL",
    "__version__",
]
