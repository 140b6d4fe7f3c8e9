"""Spanning trees of graphs against the construction's tree: MAP, distortion and times.

Usage: python bench/spanning.py [wordnet] [sala] [small]   (default: all three)

MAP is Sala et al.'s (the mean over vertices of the average precision of their graph
neighbours ranked by tree path length), native over all rows on 4 threads; distortion is the
mean relative distortion of the tree against the graph's hop counts (every pair for the small
graphs, 20,000 sampled pairs for WordNet, and 100,000 more from another seed for the default
tree). The spanning tree is the ranking-aware maximum spanning tree for each lambda (inf: the
breadth-first tree), built by kelvaran._core. For WordNet it also compares roots at the
default lambda (entity.n.01, the double-sweep centre, the highest-degree vertex and the
default, a vertex of low eccentricity found from that centre) and the tree
`kelvaran.embed(graph, topology="spanning")` returns, refitted (the default), not, and under
score="map" (which keeps the refit only where it ranks as well). WordNet
nouns need Debian's wordnet-base (/usr/share/wordnet/data.noun); "sala" is the graph Sala et
al. used, built from the same file: regular hypernym pointers (@) only, largest component. The
small graphs are networkx's Les Miserables and karate club.
"""

import math
import os
import sys
import time

import networkx as nx
import numpy as np

import kelvaran
from kelvaran import _core

LAMBDAS = [0.0, 0.01, 0.015, 0.0175, 0.02, 0.0225, 0.025, 0.03, 0.05, 0.1, 0.5, math.inf]
DEFAULT = 0.02
THREADS = 4


def csr_of(graph):
    n = graph.number_of_nodes()
    rows = [sorted(graph.adj[v]) for v in range(n)]
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    return offsets, np.array([w for r in rows for w in r], dtype=np.int32)


def score(n, pairs, lengths, offsets, targets):
    start = time.perf_counter()
    mean = _core.tree_map_score(n, pairs, lengths, offsets, targets, n_threads=THREADS)[0]
    return mean, time.perf_counter() - start


def spanning_row(label, graph, n, offsets, targets, root, lam, pairs_kw, labels):
    start = time.perf_counter()
    pairs, lengths, root = _core.spanning_tree(offsets, targets, root=root, lam=lam)
    seconds = time.perf_counter() - start
    mean, map_seconds = score(n, pairs, lengths, offsets, targets)
    tree = kelvaran.Tree.from_arrays(pairs, lengths, n, labels)
    d = tree.distortion(graph, **pairs_kw).average
    print(f"| {label} | {root} | {seconds:.3f} | {mean:.4f} | {map_seconds:.2f} | {d:.4f} |")
    return tree


def rows_for(name, graph, n, offsets, targets, pairs_kw, labels=None):
    """The construction's tree, then the spanning tree from the default root for each lambda."""
    print(
        f"\n{name}: {n} vertices, {int(offsets[-1]) // 2} edges "
        f"({int(offsets[-1]) // 2 - n + 1} more than a tree)"
    )
    print("| tree | root | build s | MAP (all rows) | MAP s | distortion |")
    print("|---|---:|---:|---:|---:|---:|")
    start = time.perf_counter()
    built = kelvaran.embed(graph, seed=1, topology="divisive", refine=False)
    seconds = time.perf_counter() - start
    ends, lengths = built.edge_arrays()
    mean, map_seconds = score(n, ends, lengths, offsets, targets)
    d = built.distortion(graph, **pairs_kw).average
    print(
        f"| construction (seed 1) | - | {seconds:.2f} | {mean:.4f} | {map_seconds:.2f} | {d:.4f} |"
    )
    for lam in LAMBDAS:
        label = "spanning, breadth-first" if math.isinf(lam) else f"spanning, lambda {lam:g}"
        tree = spanning_row(label, graph, n, offsets, targets, None, lam, pairs_kw, labels)
        if lam == DEFAULT:
            default = tree
    return default


def sweep_centre(offsets, targets):
    """The double sweep's centre as kelvaran._core finds it (neighbours in ascending order)."""

    def sweep(source):
        dist = np.full(len(offsets) - 1, -1)
        parent = np.full(len(offsets) - 1, -1)
        dist[source] = 0
        order = [source]
        for x in order:
            for y in sorted(set(targets[offsets[x] : offsets[x + 1]].tolist())):
                if dist[y] < 0:
                    dist[y], parent[y] = dist[x] + 1, x
                    order.append(y)
        return dist, parent, next(v for v in order if dist[v] == dist.max())

    _, _, x = sweep(0)
    dist, parent, y = sweep(x)
    total, best, height, v = dist[y], y, dist[y], y
    while True:
        if max(dist[v], total - dist[v]) < height:
            best, height = v, max(dist[v], total - dist[v])
        if v == x or dist[v] <= total / 2:
            return int(best)
        v = parent[v]


def wordnet():
    from kelvaran._input import graph_csr
    from kelvaran.io import read_wordnet

    if not os.path.exists("/usr/share/wordnet/data.noun"):
        sys.exit("install wordnet-base (scripts/setup.sh) for the WordNet rows")
    graph, labels = read_wordnet("/usr/share/wordnet")
    n = len(labels)
    offsets, targets = graph_csr(graph, n)
    tree = rows_for("WordNet nouns (hypernym graph)", graph, n, offsets, targets, {"pairs": 20_000})
    more = tree.distortion(graph, pairs=100_000, seed=1).average
    print(f"lambda {DEFAULT} (the default): distortion on 100,000 other pairs {more:.4f}")
    pairs, lengths = tree.edge_arrays()
    sampled = _core.tree_map_score(
        n, pairs, lengths, offsets, targets, sample=2000, seed=1, n_threads=THREADS
    )
    print(f"MAP on 2,000 sampled rows: {sampled[0]:.4f} +- {sampled[1]:.4f}")

    print(f"\nRoots at lambda {DEFAULT}:")
    print("| root | vertex | build s | MAP (all rows) | MAP s | distortion |")
    print("|---|---:|---:|---:|---:|---:|")
    degrees = np.diff(offsets)
    for label, root in [
        ("entity.n.01", next(k for k, w in enumerate(labels) if w.startswith("entity."))),
        ("double-sweep centre", sweep_centre(offsets, targets)),
        ("highest degree", int(np.argmax(degrees))),
        ("default (low eccentricity)", None),
    ]:
        spanning_row(label, graph, n, offsets, targets, root, DEFAULT, {"pairs": 20_000}, labels)

    print('\nkelvaran.embed(graph, topology="spanning"):')
    print("| refine | score | s | MAP (all rows) | distortion |")
    print("|---|---|---:|---:|---:|")
    for refine, by in [(True, "distortion"), (False, "distortion"), (True, "map")]:
        start = time.perf_counter()
        tree = kelvaran.embed(graph, topology="spanning", refine=refine, score=by)
        seconds = time.perf_counter() - start
        pairs, lengths = tree.edge_arrays()
        mean, _ = score(n, pairs, lengths, offsets, targets)
        d = tree.distortion(graph, pairs=20_000).average
        print(f"| {refine} | {by} | {seconds:.2f} | {mean:.4f} | {d:.4f} |")


def sala():
    """Sala et al.'s noun graph: synsets joined by their regular hypernym pointers."""
    path = "/usr/share/wordnet/data.noun"
    if not os.path.exists(path):
        sys.exit("install wordnet-base (scripts/setup.sh) for the WordNet rows")
    graph = nx.Graph()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(" "):
                continue  # the licence
            fields = line.split(" | ")[0].split()
            words = int(fields[3], 16)
            at = 4 + 2 * words
            for k in range(int(fields[at])):
                symbol, target, pos = fields[at + 1 + 4 * k : at + 4 + 4 * k]
                if symbol == "@" and pos == "n":
                    graph.add_edge(fields[0], target)
    largest = max(nx.connected_components(graph), key=len)
    graph = nx.convert_node_labels_to_integers(
        graph.subgraph(largest).copy(), label_attribute="offset"
    )
    offsets, targets = csr_of(graph)
    rows_for(
        "Sala et al.'s hypernym graph (regular pointers, largest component)",
        graph,
        graph.number_of_nodes(),
        offsets,
        targets,
        {"pairs": 20_000},
    )


def small():
    for name, graph in [
        ("Les Miserables", nx.les_miserables_graph()),
        ("karate club", nx.karate_club_graph()),
    ]:
        graph = nx.convert_node_labels_to_integers(graph)
        offsets, targets = csr_of(graph)
        graph = nx.Graph(graph.edges())  # hops: the karate club's weights are meeting counts
        rows_for(name, graph, graph.number_of_nodes(), offsets, targets, {})


if __name__ == "__main__":
    parts = sys.argv[1:] or ["wordnet", "sala", "small"]
    if "wordnet" in parts:
        wordnet()
    if "sala" in parts:
        sala()
    if "small" in parts:
        small()
