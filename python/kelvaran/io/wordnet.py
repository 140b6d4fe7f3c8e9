"""WordNet's noun database as its hypernym graph."""

import itertools
import os
from typing import Dict, List, Tuple

import __kelvaran_embedding as ke

from ._text import MAX_EDGES, MAX_RECORD_LINE, Result, Source, open_source, source_name

#: Pointer symbols of a noun synset's hypernyms: ordinary and instance.
_HYPERNYMS = (b"@", b"@i")


def read_wordnet(path: Source) -> Result:
    """The WordNet noun hypernym graph of a `data.noun` file (or a folder holding one): one
    vertex per synset, labelled `word.offset` by its first word, and one edge per hypernym
    pointer (`@` or `@i`) to another noun synset. Lines beginning with spaces (the licence)
    are skipped. Lines may have at most MAX_RECORD_LINE bytes, the file MAX_EDGES links."""
    name = source_name(path)
    if str(path) != "-" and os.path.isdir(path):
        path = os.path.join(path, "data.noun")
        name = str(path)
    offsets: Dict[bytes, int] = {}
    labels: List[str] = []
    edges: List[Tuple[bytes, bytes]] = []
    with open_source(path) as stream:
        for number in itertools.count(1):
            line = stream.readline(MAX_RECORD_LINE + 1)
            if not line:
                break
            if len(line) > MAX_RECORD_LINE:
                raise ValueError(
                    f"{name}, line {number}: longer than {MAX_RECORD_LINE:,} "
                    f"bytes; not a WordNet data line"
                )
            if line.startswith(b" ") or not line.strip():
                continue
            fields = line.split(b"|", 1)[0].split()
            try:
                words = int(fields[3], 16)
                pointer_at = 4 + 2 * words
                pointers = int(fields[pointer_at])
                offset = fields[0]
                word = fields[4].decode("utf-8", "replace")
            except (IndexError, ValueError):
                raise ValueError(f"{name}, line {number}: not a WordNet data line") from None
            if offset in offsets:
                raise ValueError(f"{name}, line {number}: synset {offset.decode()} twice")
            offsets[offset] = len(labels)
            labels.append(f"{word}.{offset.decode()}")
            for k in range(pointers):
                symbol, target, pos = fields[pointer_at + 1 + 4 * k : pointer_at + 4 + 4 * k]
                if symbol in _HYPERNYMS and pos == b"n":
                    if len(edges) == MAX_EDGES:
                        raise ValueError(
                            f"{name}, line {number}: more than {MAX_EDGES:,} hypernym links"
                        )
                    edges.append((offset, target))
    if not labels:
        raise ValueError(f"{name}: no synsets")
    graph = ke.Graph()
    for u, v in edges:
        if v not in offsets:
            raise ValueError(
                f"{name}: synset {u.decode()} points to {v.decode()}, which the file does not hold"
            )
        graph.add_edge(offsets[u], offsets[v])
    isolated = len(labels) - len(graph.adj_list())
    if isolated:
        raise ValueError(f"{name}: {isolated} synsets have no hypernym link; graph is disconnected")
    return graph, labels
