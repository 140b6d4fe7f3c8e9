"""Call sequences of `__kelvaran_embedding` whose exact results are recorded in
data/golden_module.json, so that any change of the module's observable output shows.

Each sequence runs in a fresh interpreter, its calls in order, so that the shared random
sequence continues from call to call as a user's process would see it. Inputs are built with
exact arithmetic from Python's own random module (integer coordinates, edge lengths in
eighths), so they come out bit for bit the same on any machine and with any numpy.

Run this file to record the results anew: python tests/python/golden_calls.py
"""

import json
import math
import random
import subprocess
import sys
from pathlib import Path

GOLDEN = Path(__file__).with_name("data") / "golden_module.json"


def tree_metric(n_vertices, n_points, seed, internal_share=0.5):
    """Condensed path lengths among n_points vertices of a random tree with lengths in eighths.

    About `internal_share` of the points are internal vertices, so points coincide with hubs.
    """
    rng = random.Random(seed)
    parent = [-1] + [rng.randrange(v) for v in range(1, n_vertices)]
    length = [0.0] + [rng.randint(4, 16) / 8 for _ in range(1, n_vertices)]
    degree = [0] * n_vertices
    for v in range(1, n_vertices):
        degree[v] += 1
        degree[parent[v]] += 1
    leaves = [v for v in range(n_vertices) if degree[v] == 1]
    inner = [v for v in range(n_vertices) if degree[v] != 1]
    rng.shuffle(leaves)
    rng.shuffle(inner)
    want_inner = min(len(inner), int(n_points * internal_share))
    chosen = inner[:want_inner] + leaves[: n_points - want_inner]
    chosen += [v for v in inner[want_inner:] + leaves[n_points - want_inner :]][
        : n_points - len(chosen)
    ]
    rng.shuffle(chosen)
    depth = [0.0] * n_vertices
    level = [0] * n_vertices
    for v in range(1, n_vertices):
        depth[v] = depth[parent[v]] + length[v]
        level[v] = level[parent[v]] + 1

    def dist(a, b):
        total = 0.0
        while a != b:
            if level[a] < level[b]:
                a, b = b, a
            total += length[a]
            a = parent[a]
        return total

    return [dist(chosen[i], chosen[j]) for i in range(n_points) for j in range(i + 1, n_points)]


def euclidean(n, dim, seed, span=50):
    rng = random.Random(seed)
    pts = [[rng.randint(0, span) for _ in range(dim)] for _ in range(n)]
    return [
        math.sqrt(sum((a - b) ** 2 for a, b in zip(pts[i], pts[j])))
        for i in range(n)
        for j in range(i + 1, n)
    ]


def sparse_graph(n, extra, seed):
    rng = random.Random(seed)
    edges = [(rng.randrange(v), v) for v in range(1, n)]
    while extra > 0:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            edges.append((u, v))
            extra -= 1
    return edges


def grid_graph(side):
    edges = []
    for r in range(side):
        for c in range(side):
            v = r * side + c
            if c + 1 < side:
                edges.append((v, v + 1))
            if r + 1 < side:
                edges.append((v, v + side))
    return edges


def karate():
    text = (Path(__file__).parents[2] / "data" / "karate.edgelist").read_text()
    return [
        tuple(int(x) for x in line.split()[:2])
        for line in text.splitlines()
        if line.strip() and not line.startswith("#")
    ]


def with_nan(metric, n, points):
    out = list(metric)
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            if i in points or j in points:
                out[k] = math.nan
            k += 1
    return out


# Each call: ("treerep", metric, N, tol) | ("treerep_graph", edges, tol) | ("graph_metric", edges)
SEQUENCES = {
    "tree_metric_three_calls": [("treerep", tree_metric(80, 60, 1), 60, 0.1)] * 3,
    "internal_points_large_lists": [
        ("treerep", tree_metric(500, 300, 2), 300, 0.01),
        ("treerep", tree_metric(400, 400, 3, internal_share=0.9), 400, 0.01),
    ],
    "euclidean_points": [
        ("treerep", euclidean(150, 3, 4), 150, 1e-6),
        ("treerep", euclidean(120, 10, 5), 120, 0.5),
    ],
    "graphs_and_metrics_interleaved": [
        ("treerep_graph", karate(), 0.1),
        ("treerep", tree_metric(60, 40, 6), 40, 0.1),
        ("treerep_graph", sparse_graph(200, 200, 7), 0.1),
        ("graph_metric", grid_graph(4)),
        ("treerep_graph", grid_graph(12), 0.1),
    ],
    "nan_distances_and_tolerances": [
        ("treerep", with_nan(tree_metric(50, 40, 8), 40, {3, 17}), 40, 0.1),
        ("treerep", tree_metric(50, 40, 9), 40, 0.0),
        ("treerep", tree_metric(50, 40, 9), 40, -1.0),
        ("treerep", tree_metric(50, 40, 9), 40, math.nan),
        ("treerep", [-2.5], 2, 0.1),
        ("treerep", [2.0, 1.0, 1.0], 3, 0.1),
        ("treerep", [2.0] * 10, 5, 0.1),
    ],
    "errors": [
        ("treerep", [1.0, 2.0], 1, 0.1),
        ("treerep", [1.0, 2.0, 3.0, 4.0], 3, 0.1),
        ("treerep", tree_metric(12, 10, 10), 10, 0.1),
        ("graph_metric", [(0, 5)]),
        ("treerep_graph", [(v, v + 1) for v in range(16384)], 0.1),
        ("treerep", tree_metric(12, 10, 10), 10, 0.1),
    ],
}

_RUNNER = r"""
import json, math, sys
import numpy as np
import __kelvaran_embedding as ke

def graph(edges):
    g = ke.Graph()
    for u, v in edges:
        g.add_edge(u, v)
    return g

def enc(x):
    return float(x).hex()

out = []
for call in json.loads(sys.stdin.read()):
    try:
        if call[0] == "treerep":
            res = ke.treerep(np.array(call[1], dtype=np.float64), call[2], call[3])
        elif call[0] == "treerep_graph":
            res = ke.treerep_graph(graph(call[1]), call[2])
        else:
            res = ke.graph_metric(graph(call[1]))
        if isinstance(res, dict):
            out.append({"edges": [[u, v, enc(w)] for (u, v), w in res.items()]})
        else:
            out.append({"array": [enc(w) for w in res]})
    except Exception as e:
        out.append({"error": type(e).__name__, "message": str(e)})
print(json.dumps(out))
"""


def encode_calls(calls):
    def num(x):
        return float(x).hex() if isinstance(x, float) else x

    encoded = []
    for call in calls:
        if call[0] == "treerep":
            encoded.append(["treerep", [num(v) for v in call[1]], call[2], num(call[3])])
        else:
            encoded.append(list(call))
    return encoded


def replay(calls, python=sys.executable):
    """The results of `calls` made in order in a fresh interpreter."""
    script = _RUNNER.replace("json.loads(sys.stdin.read())", "decode(json.loads(sys.stdin.read()))")
    script = (
        "def decode(calls):\n"
        "    def num(x):\n"
        "        return float.fromhex(x) if isinstance(x, str) else x\n"
        "    return [[c[0], [num(v) for v in c[1]], c[2], num(c[3])] if c[0] == 'treerep'"
        " else c for c in calls]\n"
    ) + script
    done = subprocess.run(
        [python, "-c", script],
        input=json.dumps(encode_calls(calls)),
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout)


if __name__ == "__main__":
    recorded = {name: replay(calls) for name, calls in SEQUENCES.items()}
    GOLDEN.write_text(json.dumps(recorded, indent=0, sort_keys=True) + "\n")
    print(f"wrote {GOLDEN}: {sum(len(v) for v in recorded.values())} call results")
