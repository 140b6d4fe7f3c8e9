"""Embeds Zachary's karate club network, bundled in data/, as a weighted tree."""

from pathlib import Path

import __kelvaran_embedding as ke

EDGES = Path(__file__).resolve().parent.parent / "data" / "karate.edgelist"


def load_graph(path):
    graph = ke.Graph()
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            u, v = map(int, line.split())
            graph.add_edge(u, v)
    return graph


def main():
    graph = load_graph(EDGES)
    n = len(graph.adj_list())
    metric = ke.graph_metric(graph)
    tree = ke.treerep_graph(graph)
    steiner = sorted({v for edge in tree for v in edge if v >= n})
    print(f"karate club: {n} members, {sum(map(len, graph.adj_list().values())) // 2} friendships,"
          f" diameter {metric.max():.0f}")
    print(f"tree: {len(tree)} edges, {len(steiner)} Steiner vertices, "
          f"total length {sum(tree.values()):.1f}")
    for (u, v), length in tree.items():
        print(f"  {u:>2} - {v:>2}  {length:g}")


if __name__ == "__main__":
    main()
