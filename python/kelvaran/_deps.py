"""Imports of optional dependencies, deferred until a feature needs them."""

import importlib

_EXTRAS = {
    "networkx": "graphs",
    "matplotlib": "plot",
    "dask": "distributed",
    "distributed": "distributed",
}


def require(module, purpose):
    """The imported `module`, or an ImportError naming the extra that provides it."""
    top = module.split(".")[0]
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        extra = _EXTRAS.get(top)
        hint = f'pip install "kelvaran[{extra}]"' if extra else f"pip install {top}"
        raise ImportError(f"{top} is needed {purpose}; install it with: {hint}") from exc
