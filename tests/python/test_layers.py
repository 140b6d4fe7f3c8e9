"""The C++ folders under src/ form layers: each includes only folders below it."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

# Lowest first; a folder may include its own files and those of earlier layers.
LAYERS = [
    {"core"},
    {"parallel"},
    {"metric"},
    {"treerep", "fit", "hyperbolic", "nj", "spanning", "ranking"},
    {"embedding"},
    {"module"},
]

_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/', re.M)


def _folder_includes():
    found = {}
    for folder in sorted(p for p in SRC.iterdir() if p.is_dir()):
        targets = set()
        for source in folder.iterdir():
            if source.suffix in (".hpp", ".cpp"):
                targets.update(_INCLUDE.findall(source.read_text()))
        found[folder.name] = targets - {folder.name}
    return found


def test_every_source_folder_has_a_layer():
    layered = set().union(*LAYERS)
    assert set(_folder_includes()) == layered


def test_each_folder_includes_only_folders_of_lower_layers():
    rank = {name: k for k, layer in enumerate(LAYERS) for name in layer}
    upward = {
        (folder, target)
        for folder, targets in _folder_includes().items()
        for target in targets
        if rank.get(target, len(LAYERS)) >= rank[folder]
    }
    assert upward == set()
