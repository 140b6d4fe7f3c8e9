"""Hyperbolic embeddings of the WordNet mammal tree: exactness, MAP and distortion by scale.

Usage: python bench/hyperbolic.py [tau ...]   (default 1 10 50 100 1000)
       python bench/hyperbolic.py dims          (the float64 default in 2 and 10 dimensions)
       python bench/hyperbolic.py large [N [D [P]]]  (to_hyperbolic at the float64 default in D
                                                 dimensions, the refined construction's tree
                                                 of N random points in the unit cube of P
                                                 dimensions, default 300,000, 2 and 10)
       python bench/hyperbolic.py recursive [N [D]]  (the same on a random recursive tree of
                                                 N vertices, unit edges)

Needs WordNet 3.0 from Debian (`apt-get install wordnet-base`): every noun synset under
mammal.n.01 (offset 01861778) by hypernym pointers (@ and @i), joined by its hypernym edges
within that set. kelvaran.embed builds the tree; at each tau the script prints the build time,
the mean average precision of the graph, the average distortion of d_H / tau against the graph
metric, the non-finite distances, and how raw float64 Poincare coordinates of the same
construction fare. A 600-bit-plus mpmath construction by Moebius maps checks `distance`.
"""

import math
import os
import sys
import time

import mpmath
import networkx as nx
import numpy as np

import kelvaran
from common import best_time

DATA_NOUN = "/usr/share/wordnet/data.noun"
MAMMAL = "01861778"
CHECKED_PAIRS = 300


def mammal_graph(path=DATA_NOUN):
    """The undirected hypernym graph of the synsets under mammal.n.01, nodes named word.offset."""
    hyponyms, names = {}, {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("  "):
                continue
            fields = line.split(" | ")[0].split()
            offset, words = fields[0], int(fields[3], 16)
            names[offset] = f"{fields[4]}.{offset}"
            at = 4 + 2 * words
            for k in range(int(fields[at])):
                symbol, target = fields[at + 1 + 4 * k], fields[at + 2 + 4 * k]
                if symbol in ("@", "@i"):
                    hyponyms.setdefault(target, []).append(offset)
    below = {MAMMAL}
    stack = [MAMMAL]
    while stack:
        for child in hyponyms.get(stack.pop(), ()):
            if child not in below:
                below.add(child)
                stack.append(child)
    graph = nx.Graph()
    graph.add_nodes_from(sorted(names[s] for s in below))
    for parent in below:
        for child in hyponyms.get(parent, ()):
            if child in below:
                graph.add_edge(names[parent], names[child])
    return graph


def raw_poincare(emb):
    """float64 Poincare points of the same construction, composed as in to_poincare."""
    parent, depth, length, direction = emb._form.parents()
    z = np.zeros(len(parent), dtype=complex)
    frame = np.ones(len(parent), dtype=complex)
    with np.errstate(all="ignore"):
        for v in np.argsort(depth, kind="stable"):
            p = parent[v]
            if p < 0:
                continue
            q = np.tanh(length[v] / 2) * np.exp(1j * direction[v]) * frame[p]
            w = 1 + np.conj(z[p]) * q
            z[v] = (q + z[p]) / w
            frame[v] = frame[p] * np.conj(w) / w
    return z


def raw_distances(z, u, v):
    with np.errstate(all="ignore"):
        gap = np.abs(z[u] - z[v]) ** 2
        return np.arccosh(1 + 2 * gap / ((1 - np.abs(z[u]) ** 2) * (1 - np.abs(z[v]) ** 2)))


def reference_distances(tree, tau, root, pairs):
    """Sarkar's construction straight in the Poincare disk with mpmath, as in the tests."""
    adjacency = tree.adjacency()
    height = max(tree.to_hyperbolic(1.0, root=root).height, 1.0)
    bits = int(1.5 * tau * height) + 600
    with mpmath.workprec(bits):
        z, back, queue = {root: mpmath.mpc(0)}, {root: mpmath.mpf(0)}, [root]
        for p in queue:
            children = sorted(w for w, _ in adjacency[p] if w not in z)
            lengths = dict(adjacency[p])
            for k, child in enumerate(children):
                slot = k if p == root else k + 1
                heading = back[p] + 2 * mpmath.pi * slot / len(adjacency[p])
                q = mpmath.tanh(mpmath.mpf(tau) * lengths[child] / 2) * mpmath.expj(heading)
                w = 1 + mpmath.conj(z[p]) * q
                z[child] = (q + z[p]) / w
                back[child] = heading + mpmath.pi - 2 * mpmath.arg(w)
                queue.append(child)
        out = []
        for a, b in pairs:
            gap = abs(z[a] - z[b]) ** 2
            d = mpmath.acosh(1 + 2 * gap / ((1 - abs(z[a]) ** 2) * (1 - abs(z[b]) ** 2)))
            out.append(float(d))
    return np.array(out), bits


def main(taus):
    if not os.path.exists(DATA_NOUN):
        sys.exit(f"{DATA_NOUN} is missing; install WordNet 3.0 with: apt-get install wordnet-base")
    graph = mammal_graph()
    print(
        f"WordNet mammal closure: {graph.number_of_nodes()} synsets, "
        f"{graph.number_of_edges()} hypernym edges, connected: {nx.is_connected(graph)}"
    )
    seconds = time.perf_counter()
    tree = kelvaran.embed(graph)
    seconds = time.perf_counter() - seconds
    own = tree.distortion(graph)
    print(
        f"kelvaran.embed: {seconds:.2f} s, {tree.n_points} points, {len(tree.steiner)} Steiner "
        f"vertices; tree distortion vs the graph: average {own.average:.4f}, "
        f"max {own.maximum:.4f}"
    )

    centre = tree.to_hyperbolic(1.0)
    lowest = tree.to_hyperbolic(1.0, root=tree.default_root())
    print(
        f"height from the centre (vertex {centre.root}): {centre.height:g}; from the lowest "
        f"Steiner vertex ({lowest.root}): {lowest.height:g}"
    )
    print(
        "bits of Poincare coordinates (log2(e) tau h + 30) at tau = 1000: "
        f"{math.ceil(1000 * centre.height / math.log(2)) + 30} from the centre, "
        f"{math.ceil(1000 * lowest.height / math.log(2)) + 30} from the lowest Steiner vertex"
    )

    seconds = time.perf_counter()
    chosen = tree.to_hyperbolic()
    seconds = time.perf_counter() - seconds
    print(f"default tau: {chosen.tau:g} (chosen and built in {seconds:.3f} s)")

    rng = np.random.default_rng(0)
    pairs = [
        tuple(int(x) for x in rng.choice(tree.vertices, 2, replace=False))
        for _ in range(CHECKED_PAIRS)
    ]
    u, v = (np.array(side) for side in zip(*pairs))
    dense = {vertex: k for k, vertex in enumerate(centre.vertices)}
    du, dv = np.array([dense[x] for x in u]), np.array([dense[x] for x in v])

    print()
    print(
        "| tau | build s | MAP | avg distortion | non-finite d_H | max rel err vs mpmath "
        "(bits) | raw float64: invalid points | raw: non-finite d | raw: max rel err |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for tau, note in [(t, "") for t in taus] + [(chosen.tau, " (default)")]:
        build, emb = best_time(lambda: tree.to_hyperbolic(tau), repeat=3)
        d = emb.distances()
        score = emb.map_score(graph)
        distortion = emb.distortion(graph)
        exact, bits = reference_distances(tree, tau, emb.root, pairs)
        ours = emb._form.pair_distances(u, v)
        positive = exact > 0
        error = np.max(np.abs(ours[positive] - exact[positive]) / exact[positive])
        z = raw_poincare(emb)
        invalid = int(np.count_nonzero(~np.isfinite(z) | (np.abs(z) >= 1)))
        raw = raw_distances(z, du, dv)
        finite = np.isfinite(raw) & positive
        raw_error = (
            np.max(np.abs(raw[finite] - exact[finite]) / exact[finite])
            if finite.any()
            else math.nan
        )
        print(
            f"| {tau:g}{note} | {build:.4f} | {score:.4f} | {distortion.average:.4f} | "
            f"{int(np.count_nonzero(~np.isfinite(d)))} | {error:.1e} ({bits}) | {invalid} | "
            f"{int(np.count_nonzero(~np.isfinite(raw)))} / {len(raw)} | {raw_error:.1e} |"
        )

    seconds, _ = best_time(chosen.distances)
    score_seconds, _ = best_time(lambda: chosen.map_score(graph))
    print(f"\nat the default tau: distances() {seconds:.4f} s, map_score {score_seconds:.4f} s")
    seconds = time.perf_counter()
    rows = chosen.to_poincare()
    seconds = time.perf_counter() - seconds
    print(
        f"to_poincare at the default tau: {rows.shape[0]} vertices, dtype {rows.dtype}, "
        f"{seconds:.4f} s; added distortion {chosen.added_distortion:.4f}"
    )
    float64_rows(graph)


def float64_rows(graph):
    """The float64 default on the mammal graph in 2 and 10 dimensions: the construction's tree
    and spanning trees, and the smallest angles of the spreads children take in 10."""
    from kelvaran import _core

    nodes = sorted(graph.nodes)
    index = {v: k for k, v in enumerate(nodes)}
    n = len(nodes)
    rows = [sorted(index[w] for w in graph.adj[v]) for v in nodes]
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    targets = np.array([w for r in rows for w in r], dtype=np.int32)
    trees = [("construction (seed 1)", kelvaran.embed(graph))]
    for lam in [0.1, math.inf]:
        pairs, lengths, _ = _core.spanning_tree(
            offsets, targets, root=index[MAMMAL_NAME(nodes)], lam=lam
        )
        trees.append(
            (f"spanning, lambda {lam:g}", kelvaran.Tree.from_arrays(pairs, lengths, n, nodes))
        )
    print("\nfloat64 default tau, mammal closure")
    print(
        "| tree | tree MAP | tree distortion | dim | tau | tau * height | added distortion | "
        "embedding MAP | embedding distortion | to_hyperbolic s | to_poincare s |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, tree in trees:
        ends, lengths = tree.edge_arrays()
        tree_map = _core.tree_map_score(n, ends, lengths, offsets, targets, n_threads=4)[0]
        for dim in (2, 10):
            start = time.perf_counter()
            emb = tree.to_hyperbolic(dim=dim)
            build = time.perf_counter() - start
            start = time.perf_counter()
            coordinates = emb.to_poincare()
            convert = time.perf_counter() - start
            assert coordinates.dtype == np.float64 and coordinates.shape[1] == dim
            print(
                f"| {name} | {tree_map:.4f} | {tree.distortion(graph).average:.4f} | {dim} | "
                f"{emb.tau:.4g} | {emb.tau * emb.height:.2f} | {emb.added_distortion:.4f} | "
                f"{emb.map_score(graph):.4f} | {emb.distortion(graph).average:.4f} | "
                f"{build:.3f} | {convert:.4f} |"
            )
    counts = sorted({len(graph.adj[v]) + 1 for v in graph} | {4, 11, 20, 21})
    print("\nsmallest angle (degrees) of sphere_spread in 10-D, by vectors (degree + 1)")
    print("| vectors | smallest angle | cross-polytope | plane (360 / count) |")
    print("|---:|---:|---:|---:|")
    for count in counts:
        x = _core.sphere_spread(10, count)
        cosines = x @ x.T
        np.fill_diagonal(cosines, -1.0)
        angle = math.degrees(math.acos(min(1.0, cosines.max())))
        cross = "90" if count <= 20 else "-"
        print(f"| {count} | {angle:.1f} | {cross} | {360 / count:.1f} |")


def MAMMAL_NAME(nodes):
    return next(v for v in nodes if v.endswith(MAMMAL))


def large(n, dim=2, recursive=False, point_dim=10):
    """to_hyperbolic(dim=dim) and both coordinate arrays for the construction's tree of n
    random points in the unit cube of point_dim dimensions, or a random recursive tree of n
    vertices (each joined to a uniformly drawn earlier one by a unit edge): time, the load
    average over the conversion, and the peak memory it adds. Where no tau is float64-exact
    the coordinates would be decimal strings, and are left out."""
    from common import peak_rss_mib

    rng = np.random.default_rng(0)
    start = time.perf_counter()
    if recursive:
        parent = (rng.random(n - 1) * np.arange(1, n)).astype(np.int64)
        pairs = np.sort(np.column_stack([parent, np.arange(1, n)]), axis=1)
        tree = kelvaran.Tree.from_arrays(pairs, np.ones(n - 1), n)
    else:
        tree = kelvaran.embed_points(rng.random((n, point_dim)), seed=1)
    name = "random recursive tree" if recursive else f"embed_points in {point_dim}-D"
    print(
        f"{name}: {n} points, {time.perf_counter() - start:.2f} s, "
        f"{len(tree.steiner)} Steiner vertices"
    )
    # Linux resets the peak to the current size on "5", so that the construction's own peak
    # does not hide the conversion's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak_rss_mib()
    start = time.perf_counter()
    emb = tree.to_hyperbolic(dim=dim)
    build = time.perf_counter() - start
    load = os.getloadavg()[0]
    if not emb._form.float64_exact:
        print(
            f"to_hyperbolic, {dim}-D: {build:.2f} s at load {load:.1f}; no float64-exact tau "
            f"(tau {emb.tau:g})"
        )
        return
    start = time.perf_counter()
    disk, sheet = emb.to_poincare(), emb.to_hyperboloid()
    convert = time.perf_counter() - start
    print(
        f"to_hyperbolic, {dim}-D: {build:.2f} s at load {load:.1f} (tau {emb.tau:.4g}, "
        f"tau * height {emb.tau * emb.height:.2f}, added distortion "
        f"{emb.added_distortion:.4f}); "
        f"to_poincare + to_hyperboloid: {convert:.2f} s, {disk.dtype} {disk.shape} and "
        f"{sheet.shape}; RSS {before:.0f} MiB before, peak {peak_rss_mib():.0f} MiB over the "
        f"conversion"
    )


if __name__ == "__main__":
    if sys.argv[1:2] in (["large"], ["recursive"]):
        large(
            int(sys.argv[2]) if len(sys.argv) > 2 else 300_000,
            int(sys.argv[3]) if len(sys.argv) > 3 else 2,
            recursive=sys.argv[1] == "recursive",
            point_dim=int(sys.argv[4]) if len(sys.argv) > 4 else 10,
        )
    elif sys.argv[1:2] == ["dims"]:
        float64_rows(mammal_graph())
    else:
        main([float(x) for x in sys.argv[1:]] or [1.0, 10.0, 50.0, 100.0, 1000.0])
