"""Writes python/kelvaran/data/taxa.phy, the demo's tree-like distance matrix.

A random rooted binary tree over 30 taxa, grown by merging random pairs of clades (as in a
coalescent), gives path lengths; each distance is then perturbed by up to 2% so that the
metric is close to, but not exactly, a tree. Seeded, so the file is reproducible.
"""

from pathlib import Path

import numpy as np

TAXA = 30
NOISE = 0.02
OUT = Path(__file__).resolve().parent.parent / "python" / "kelvaran" / "data" / "taxa.phy"


def tree_metric(rng):
    # depth[i] is the distance from the root of taxon i's current clade down to i
    clades = [[i] for i in range(TAXA)]
    depth = np.zeros(TAXA)
    dist = np.zeros((TAXA, TAXA))
    while len(clades) > 1:
        a, b = sorted(rng.choice(len(clades), size=2, replace=False), reverse=True)
        left, right = clades.pop(a), clades.pop(b)
        depth[left] += rng.uniform(0.05, 1.0)
        depth[right] += rng.uniform(0.05, 1.0)
        for i in left:
            for j in right:
                dist[i, j] = dist[j, i] = depth[i] + depth[j]
        clades.append(left + right)
    return dist


def render(seed=20241):
    """The PHYLIP text of the demo matrix."""
    rng = np.random.default_rng(seed)
    dist = tree_metric(rng)
    noise = np.triu(rng.uniform(-NOISE, NOISE, size=(TAXA, TAXA)), 1)
    dist *= 1 + noise + noise.T
    lines = [str(TAXA)]
    for i in range(TAXA):
        lines.append(f"T{i + 1:02d} " + " ".join(f"{d:.4f}" for d in dist[i]))
    return "\n".join(lines) + "\n"


def main():
    OUT.write_text(render(), encoding="utf-8")


if __name__ == "__main__":
    main()
