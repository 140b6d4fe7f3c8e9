import io
import math
import re

import numpy as np
import pytest

import kelvaran
from kelvaran import Tree
from kelvaran.newick import write_newick
from kelvaran_helpers import CONSTRUCTION, LABELS, dendropy_path_lengths, noisy_metric

AWKWARD = [
    'say "hi"',
    "a=b",
    "back\\slash",
    "{curly}",
    "tab\there",
    "ünï",
    "it's",
    "x_y",
    "",
    "new\nline",
    "[c]",
    "two  spaces",
]


@pytest.fixture(scope="module")
def labelled_tree():
    return kelvaran.embed(noisy_metric(len(LABELS), seed=9), labels=LABELS, **CONSTRUCTION)


@pytest.fixture
def hub():
    """Point 'hub' inside the tree, three points around it; 0.1 + 0.2 is 0.30000000000000004."""
    return Tree({(0, 1): 1.5, (1, 2): 2.0, (1, 3): 0.1 + 0.2}, 4, labels=["a b", "hub", "c", "o'k"])


@pytest.mark.parametrize("leaves", [True, False], ids=["points-on-leaves", "internal-points"])
@pytest.mark.parametrize("root", ["default", "label", "last-steiner", "midpoint"])
def test_round_trip_through_dendropy_keeps_labels_and_path_lengths(labelled_tree, root, leaves):
    dendropy = pytest.importorskip("dendropy")
    tree = labelled_tree
    chosen = {"default": None, "label": "it's", "last-steiner": tree.steiner[-1], "midpoint": None}[
        root
    ]
    text = tree.to_newick(root=chosen, midpoint=root == "midpoint", leaves=leaves, precision=17)
    _, names, lengths = dendropy_path_lengths(text, LABELS)
    assert names == set(LABELS)
    np.testing.assert_allclose(lengths, tree.distances(), rtol=1e-12)
    parsed = dendropy.Tree.get(data=text, schema="newick", preserve_underscores=True)
    named_inside = {
        n.taxon.label if n.taxon is not None else n.label for n in parsed.internal_nodes()
    } - {None}
    inner_points = {
        LABELS[p]
        for p, ns in tree.adjacency().items()
        if p < tree.n_points and (len(ns) > 1 or LABELS[p] == chosen)
    }
    assert named_inside == (set() if leaves else inner_points)


def test_writing_to_a_stream_gives_the_same_text(labelled_tree):
    out = io.StringIO()
    assert write_newick(labelled_tree, out, midpoint_root=True) is None
    assert out.getvalue() == labelled_tree.to_newick(midpoint=True)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"root": 1, "leaves": False}, "('a b':1.5,c:2,'o''k':0.3)hub;"),
        ({"root": "hub"}, "(hub:0,'a b':1.5,c:2,'o''k':0.3);"),
        ({"root": 1, "precision": 17}, "(hub:0,'a b':1.5,c:2,'o''k':0.30000000000000004);"),
        ({"leaves": False}, "((c:2,'o''k':0.3)hub:1.5)'a b';"),
        ({}, "('a b':0,(hub:0,c:2,'o''k':0.3):1.5);"),
    ],
    ids=["internal-points", "root-by-label", "all-digits", "default-root-internal", "default"],
)
def test_points_go_on_leaves_and_lengths_are_rounded(hub, kwargs, expected):
    assert hub.to_newick(**kwargs) == expected


@pytest.mark.parametrize(
    "edges, n, expected",
    [
        ({(0, 2): 1.0, (1, 2): 3.0}, 2, "(1:2,(0:1):1);"),
        ({(0, 2): 2.0, (1, 2): 2.0}, 2, "(0:2,1:2);"),
        ({(0, 3): 1.0, (1, 3): 1.0, (2, 3): 4.0}, 3, "(2:2.5,(0:1,1:1):1.5);"),
    ],
    ids=["inside-an-edge", "on-a-vertex", "beyond-a-vertex"],
)
def test_midpoint_root_halves_the_longest_path(edges, n, expected):
    assert Tree(edges, n).to_newick(midpoint=True) == expected


@pytest.mark.parametrize(
    "labels, message",
    [
        ([1, "1", "x"], "labels 1 (point 0) and '1' (point 1) both print as 1 in Newick"),
        ([math.nan, float("nan"), "x"], "both print as nan"),
    ],
    ids=["int-and-str", "two-nans"],
)
def test_labels_that_print_alike_are_refused(labels, message):
    tree = Tree({(0, 3): 1.0, (1, 3): 1.0, (2, 3): 1.0}, 3, labels=labels)
    with pytest.raises(ValueError, match=re.escape(message)):
        tree.to_newick()


def test_quoting_keeps_labels_apart_that_differ_only_in_quotes():
    tree = Tree({(0, 3): 1.0, (1, 3): 1.0, (2, 3): 1.0}, 3, labels=["a b", "'a b'", "a_b"])
    assert tree.to_newick(root=3) == "('a b':1,'''a b''':1,'a_b':1);"


def test_awkward_labels_survive_a_dendropy_round_trip():
    dendropy = pytest.importorskip("dendropy")
    tree = kelvaran.embed(noisy_metric(len(AWKWARD), seed=3), labels=AWKWARD, **CONSTRUCTION)
    parsed = dendropy.Tree.get(data=tree.to_newick(), schema="newick", preserve_underscores=True)
    assert sorted(leaf.taxon.label for leaf in parsed.leaf_node_iter()) == sorted(AWKWARD)


def test_a_deep_tree_needs_no_recursion():
    n = 5000
    tree = Tree({(i, i + 1): 1.0 for i in range(n - 1)}, n)
    inner = tree.to_newick(root=0, leaves=False)
    assert inner.startswith("(" * (n - 1) + f"{n - 1}:1)")
    assert inner.endswith(")1:1)0;")
    leafy = tree.to_newick(root=0)
    assert leafy.startswith("(0:0,(1:0,(2:0,")
    assert leafy.endswith(f"({n - 2}:0,{n - 1}:1):1" + "):1" * (n - 3) + ");")
    assert leafy.count(":0,") == n - 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"root": 999}, "root 999 is not a point label and is not a vertex"),
        ({"root": "nobody"}, "root 'nobody' is not a point label"),
        ({"root": "plain", "midpoint": True}, "root or midpoint, not both"),
        ({"precision": 0}, "precision must be a whole number of digits from 1 to 17"),
    ],
    ids=["unknown-vertex", "unknown-label", "root-and-midpoint", "no-digits"],
)
def test_refusals(labelled_tree, kwargs, message):
    with pytest.raises(ValueError, match=message):
        labelled_tree.to_newick(**kwargs)
