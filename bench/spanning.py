"""Spanning trees of graphs against the construction's tree: MAP, distortion and times.

Usage: python bench/spanning.py [wordnet] [sala] [small]   (default: all three)

MAP is Sala et al.'s (the mean over vertices of the average precision of their graph
neighbours ranked by tree path length), native over all rows on 4 threads; distortion is the
mean relative distortion of the tree against the graph's hop counts (every pair for the small
graphs, 20,000 sampled pairs for WordNet). The spanning tree is the ranking-aware maximum
spanning tree for each lambda (inf: the breadth-first tree), built by kelvaran._core. WordNet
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

LAMBDAS = [0.0, 0.05, 0.075, 0.09, 0.1, 0.15, 0.2, math.inf]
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


def rows_for(name, graph, n, offsets, targets, root, pairs_kw, labels=None):
    print(
        f"\n{name}: {n} vertices, {int(offsets[-1]) // 2} edges "
        f"({int(offsets[-1]) // 2 - n + 1} more than a tree), root {root}"
    )
    print("| tree | build s | MAP (all rows) | MAP s | distortion |")
    print("|---|---:|---:|---:|---:|")
    start = time.perf_counter()
    built = kelvaran.embed(graph, seed=1, topology="divisive", refine=False)
    seconds = time.perf_counter() - start
    ends, lengths = built.edge_arrays()
    mean, map_seconds = score(n, ends, lengths, offsets, targets)
    d = built.distortion(graph, **pairs_kw).average
    print(f"| construction (seed 1) | {seconds:.2f} | {mean:.4f} | {map_seconds:.2f} | {d:.4f} |")
    for lam in LAMBDAS:
        start = time.perf_counter()
        pairs, lengths, _ = _core.spanning_tree(offsets, targets, root=root, lam=lam)
        seconds = time.perf_counter() - start
        mean, map_seconds = score(n, pairs, lengths, offsets, targets)
        tree = kelvaran.Tree.from_arrays(pairs, lengths, n, labels)
        d = tree.distortion(graph, **pairs_kw).average
        name = "breadth-first" if math.isinf(lam) else f"lambda {lam:g}"
        print(f"| spanning, {name} | {seconds:.3f} | {mean:.4f} | {map_seconds:.2f} | {d:.4f} |")


def wordnet():
    from kelvaran._input import graph_csr
    from kelvaran.io import read_wordnet

    if not os.path.exists("/usr/share/wordnet/data.noun"):
        sys.exit("install wordnet-base (scripts/setup.sh) for the WordNet rows")
    graph, labels = read_wordnet("/usr/share/wordnet")
    n = len(labels)
    offsets, targets = graph_csr(graph, n)
    entity = next(k for k, label in enumerate(labels) if label.startswith("entity."))
    rows_for(
        "WordNet nouns (hypernym graph)",
        graph,
        n,
        offsets,
        targets,
        entity,
        {"pairs": 20_000},
        labels,
    )
    centre = _core.spanning_tree(offsets, targets, lam=math.inf)[2]
    pairs, lengths, _ = _core.spanning_tree(offsets, targets, lam=0.1)
    mean, _ = score(n, pairs, lengths, offsets, targets)
    print(
        f"lambda 0.1 from the double-sweep centre (vertex {centre}) instead of entity.n.01: "
        f"MAP {mean:.4f}"
    )
    sampled = _core.tree_map_score(
        n, pairs, lengths, offsets, targets, sample=2000, seed=1, n_threads=THREADS
    )
    print(f"MAP on 2,000 sampled rows: {sampled[0]:.4f} +- {sampled[1]:.4f} (all rows {mean:.4f})")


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
    entity = next(v for v, d in graph.nodes(data=True) if d["offset"] == "00001740")
    rows_for(
        "Sala et al.'s hypernym graph (regular pointers, largest component)",
        graph,
        graph.number_of_nodes(),
        offsets,
        targets,
        entity,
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
        rows_for(name, graph, graph.number_of_nodes(), offsets, targets, None, {})


if __name__ == "__main__":
    parts = sys.argv[1:] or ["wordnet", "sala", "small"]
    if "wordnet" in parts:
        wordnet()
    if "sala" in parts:
        sala()
    if "small" in parts:
        small()
