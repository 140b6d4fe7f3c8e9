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
    print(f"karate club: {n} members, {sum(map(len, graph.adj_list().values())) // 2} friendships")
    print(f"shortest-path metric: {metric.size} pairs, diameter {metric.max():.0f}, "
          f"mean distance {metric.mean():.3f}")


if __name__ == "__main__":
    main()
