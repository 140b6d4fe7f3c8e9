import filecmp
import importlib.util
import json
import subprocess
import sys
from importlib import resources
from pathlib import Path

import networkx as nx
import numpy as np
import pytest
from scipy.spatial.distance import squareform

import kelvaran
from kelvaran import Tree
from kelvaran_helpers import random_tree_metric, run_cli

REPO = Path(__file__).resolve().parents[2]
N = 7
NAMES = [f"sp{i}" for i in range(N)]


@pytest.fixture(scope="module")
def metric():
    return random_tree_metric(N, 21, hidden=N)


def _tree_graph():
    """A small tree with string nodes, listed so that node order differs from names' order."""
    g = nx.Graph()
    g.add_nodes_from(["m", "c", "x", "a", "q"])
    g.add_edges_from([("a", "m"), ("m", "c"), ("c", "x"), ("m", "q")])
    return g


def _rows(matrix, fmt="{:.17g}"):
    return [[fmt.format(v) for v in row] for row in matrix]


def _write_delimited(path, square, sep, header, names):
    rows = _rows(square)
    if names:
        rows = [[NAMES[i]] + row for i, row in enumerate(rows)]
    if header:
        rows = [([""] if names else []) + NAMES] + rows
    path.write_text("\n".join(sep.join(r) for r in rows) + "\n")


def _write_phylip(path, square, wrap):
    lines = [str(N)]
    for name, row in zip(NAMES, _rows(square)):
        if wrap:
            lines += [f"{name} " + " ".join(row[:3]), " ".join(row[3:])]
        else:
            lines.append(f"{name} " + " ".join(row))
    path.write_text("\n".join(lines) + "\n")


def _distance_case(name, square, tmp_path):
    """(argv tail, expected labels) for distance-matrix input case `name`."""
    if name == "npy-condensed":
        p = tmp_path / "d.npy"
        np.save(p, squareform(square, checks=False))
        return [str(p)], list(range(N))
    if name == "npy-square":
        p = tmp_path / "d.npy"
        np.save(p, square)
        return [str(p)], list(range(N))
    if name.startswith(("csv", "tsv")):
        fmt, variant = name.split("-", 1)
        p = tmp_path / f"d.{fmt}"
        _write_delimited(
            p,
            square,
            "," if fmt == "csv" else "\t",
            header=variant in ("both", "header"),
            names=variant in ("both", "names"),
        )
        return [str(p)], NAMES if variant != "plain" else list(range(N))
    if name == "phylip":
        p = tmp_path / "d.phy"
        _write_phylip(p, square, wrap=False)
        return [str(p)], NAMES
    if name == "phylip-wrapped-forced":
        p = tmp_path / "d.txt"
        _write_phylip(p, square, wrap=True)
        return [str(p), "--input-format", "phylip"], NAMES
    raise AssertionError(name)


@pytest.mark.parametrize(
    "case",
    [
        "npy-condensed",
        "npy-square",
        "csv-plain",
        "csv-both",
        "csv-header",
        "csv-names",
        "tsv-both",
        "tsv-plain",
        "phylip",
        "phylip-wrapped-forced",
    ],
)
def test_distance_files_are_read_in_order_with_their_labels(tmp_path, capsys, metric, case):
    argv, labels = _distance_case(case, squareform(metric), tmp_path)
    status, out, err = run_cli(["embed", *argv, "--format", "json"], capsys)
    assert status == 0, err
    doc = json.loads(out)
    assert doc["labels"] == labels
    tree = Tree({(u, v): w for u, v, w in doc["edges"]}, doc["n_points"], doc["labels"])
    # the input is a tree metric, so any misread or reordered entry shows up here
    np.testing.assert_allclose(tree.distances(), metric, rtol=1e-9)
    assert f"{N} points" in err and "average distortion" in err and "maximum distortion" in err


def _graph_case(name, tmp_path):
    g = _tree_graph()
    if name == "edgelist":
        p = tmp_path / "g.edgelist"
        p.write_text("# a comment\n" + "\n".join(f"{u} {v} extra" for u, v in g.edges) + "\n")
        return [str(p)], g
    if name == "edgelist-forced":
        p = tmp_path / "g.txt"
        p.write_text("\n".join(f"{u}\t{v}" for u, v in g.edges) + "\n")
        return [str(p), "--graph"], g
    if name == "graphml":
        p = tmp_path / "g.graphml"
        nx.write_graphml(g, p)
        return [str(p)], g
    if name == "gml":
        p = tmp_path / "g.gml"
        nx.write_gml(g, p)
        return [str(p)], g
    raise AssertionError(name)


@pytest.mark.parametrize("case", ["edgelist", "edgelist-forced", "graphml", "gml"])
def test_graph_files_keep_vertex_names(tmp_path, capsys, case):
    argv, g = _graph_case(case, tmp_path)
    status, out, err = run_cli(["embed", *argv, "--format", "json"], capsys)
    assert status == 0, err
    doc = json.loads(out)
    assert sorted(doc["labels"]) == sorted(g.nodes)
    tree = Tree({(u, v): w for u, v, w in doc["edges"]}, doc["n_points"], doc["labels"])
    hops = dict(nx.all_pairs_shortest_path_length(g))
    got = squareform(tree.distances())
    assert all(
        got[i, j] == hops[a][b]
        for i, a in enumerate(doc["labels"])
        for j, b in enumerate(doc["labels"])
    )


def test_integer_edge_list_names_stay_integers(tmp_path, capsys):
    p = tmp_path / "g.edgelist"
    p.write_text("10 3\n3 7\n")
    status, out, _ = run_cli(["embed", str(p), "--format", "json"], capsys)
    assert status == 0 and json.loads(out)["labels"] == [10, 3, 7]


@pytest.mark.parametrize("fmt, suffix", [("newick", ".nwk"), ("edges", ".tsv"), ("json", ".json")])
def test_output_formats_to_stdout_and_to_a_file(tmp_path, capsys, metric, fmt, suffix):
    src = tmp_path / "d.phy"
    _write_phylip(src, squareform(metric), wrap=False)
    status, out, err = run_cli(["embed", str(src), "--format", fmt], capsys)
    assert status == 0, err
    target = tmp_path / f"tree{suffix}"
    status, file_out, err = run_cli(["embed", str(src), "-o", str(target)], capsys)
    assert status == 0 and file_out == ""
    written = target.read_text()
    if fmt == "newick":
        assert written.rstrip().endswith(";") and out.rstrip().endswith(";")
        assert all(name in written for name in NAMES)
    elif fmt == "edges":
        for text in (out, written):
            header, *rows = text.splitlines()
            assert header.split("\t") == ["u", "v", "length", "u_label", "v_label"]
            fields = [row.split("\t") for row in rows]
            labels = {f[3] for f in fields} | {f[4] for f in fields}
            assert labels - {"-"} == set(NAMES)
    else:
        assert json.loads(out)["labels"] == json.loads(written)["labels"] == NAMES


def test_plot_option_writes_a_png(tmp_path, capsys, metric):
    src = tmp_path / "d.npy"
    np.save(src, metric)
    status, _, err = run_cli(
        ["embed", str(src), "--plot", str(tmp_path / "t.png"), "--trials", "2"], capsys
    )
    assert status == 0, err
    assert (tmp_path / "t.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    "files, argv, message",
    [
        ({}, ["embed", "missing.npy"], "No such file or directory"),
        ({"d.xyz": "1 2"}, ["embed", "d.xyz"], "cannot tell the format of"),
        (
            {"d.csv": "0,1\n1,zero\n"},
            ["embed", "d.csv"],
            "line 2, column 2: 'zero' is not a number",
        ),
        ({"d.csv": "0,1,2\n1,0\n2,1,0\n"}, ["embed", "d.csv"], "line 2: 2 fields, expected 3"),
        (
            {"d.csv": "0,1,2\n1,0,1\n2,3,0\n"},
            ["embed", "d.csv"],
            "entries (1, 2) = 1.0 and (2, 1) = 3.0 differ",
        ),
        (
            {"d.csv": ",a,b\nx,0,1\nb,1,0\n"},
            ["embed", "d.csv"],
            "row and column labels differ at position 1: 'x' and 'a'",
        ),
        ({"d.phy": "3\na 0 1 2\nb 1 0 1\n"}, ["embed", "d.phy"], "3 taxa announced, 2 found"),
        (
            {"d.phy": "2\na 0 1\nb 1 0 5\n"},
            ["embed", "d.phy"],
            "taxon 'b' has 3 distances, expected 2",
        ),
        ({"d.phy": "two\na 0 1\n"}, ["embed", "d.phy"], "expected the number of taxa"),
        ({"g.edgelist": "a b\nc d\n"}, ["embed", "g.edgelist"], "disconnected: 2 components"),
        ({"g.edgelist": "a b\nc\n"}, ["embed", "g.edgelist"], "line 2: expected two vertices"),
        ({"d.npy": None}, ["embed", "d.npy", "--tol", "-1"], "--tol must be a finite number > 0"),
        ({"d.npy": None}, ["embed", "d.npy", "--tol", "0"], "0 would merge nothing"),
        ({"d.npy": None}, ["embed", "d.npy", "--trials", "0"], "--trials must be at least 1"),
        ({"d.npy": None}, ["embed", "d.npy", "--format", "xml"], "invalid choice: 'xml'"),
        ({}, ["frobnicate"], "invalid choice: 'frobnicate'"),
        ({}, [], "the following arguments are required: command"),
    ],
    ids=[
        "missing-file",
        "unknown-extension",
        "csv-not-a-number",
        "csv-ragged",
        "csv-asymmetric",
        "csv-label-mismatch",
        "phylip-short",
        "phylip-long-row",
        "phylip-bad-count",
        "edgelist-disconnected",
        "edgelist-one-vertex",
        "negative-tol",
        "zero-tol",
        "zero-trials",
        "unknown-output-format",
        "unknown-command",
        "no-command",
    ],
)
def test_bad_input_is_one_error_line_and_status_2(
    tmp_path, capsys, monkeypatch, files, argv, message
):
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        if text is None:
            np.save(name, np.array([1.0, 2.0, 1.0]))
        else:
            Path(name).write_text(text)
    status, out, err = run_cli(argv, capsys)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("kelvaran: error: ")
    assert message in err


def test_module_entry_point_exits_2_without_a_traceback(tmp_path):
    bad = tmp_path / "d.csv"
    bad.write_text("0,1\n2,0\n")
    done = subprocess.run(
        [sys.executable, "-m", "kelvaran", "embed", str(bad)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.startswith("kelvaran: error: matrix is not symmetric")


def test_module_entry_point_writes_the_tree(tmp_path, metric):
    src = tmp_path / "d.npy"
    np.save(src, metric)
    done = subprocess.run(
        [sys.executable, "-m", "kelvaran", "embed", str(src)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.count(";") == 1 and f"{N} points" in done.stderr


# ---------------------------------------------------------------- demo


def test_demo_writes_its_files_into_the_folder_it_names(tmp_path, capsys):
    dendropy = pytest.importorskip("dendropy")
    out = tmp_path / "demo"
    status, stdout, err = run_cli(["demo", "--out", str(out)], capsys)
    assert status == 0, err
    assert "karate club: 34 points" in err and "taxa: 30 points" in err
    for png in ("tree.png", "taxa.png"):
        assert (out / png).read_bytes()[:4] == b"\x89PNG"
    club = dendropy.Tree.get(path=out / "tree.nwk", schema="newick")
    named = {n.taxon.label if n.taxon else n.label for n in club.preorder_node_iter()} - {None}
    assert named == {str(i) for i in range(34)}
    taxa = dendropy.Tree.get(path=out / "taxa.nwk", schema="newick")
    assert {leaf.taxon.label for leaf in taxa.leaf_node_iter()} <= {
        f"T{i:02d}" for i in range(1, 31)
    }


def test_bundled_karate_club_is_networkx_s():
    bundled = resources.files("kelvaran") / "data" / "karate.edgelist"
    edges = {
        tuple(sorted(map(int, line.split())))
        for line in bundled.read_text().splitlines()
        if line and not line.startswith("#")
    }
    assert edges == {tuple(sorted(e)) for e in nx.karate_club_graph().edges}
    assert filecmp.cmp(REPO / "data" / "karate.edgelist", bundled, shallow=False)


def test_bundled_taxa_matrix_is_what_its_generator_writes():
    spec = importlib.util.spec_from_file_location(
        "make_demo_taxa", REPO / "scripts" / "make_demo_taxa.py"
    )
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    bundled = resources.files("kelvaran") / "data" / "taxa.phy"
    assert bundled.read_text() == generator.render()


def test_the_reference_says_what_its_karate_example_measures():
    # The example embeds the club by its interaction counts; the text beside it must say so.
    readme = (REPO / "docs" / "API.md").read_text()
    example = readme.index("kelvaran.embed(nx.karate_club_graph())")
    assert "weight" in readme[example : example + 400].split("```")[0]
    club = nx.karate_club_graph()
    assert all("weight" in d for _, _, d in club.edges(data=True))
    tree = kelvaran.embed(club)
    lengths = dict(nx.all_pairs_dijkstra_path_length(club))
    n = club.number_of_nodes()
    expected = [lengths[i][j] for i in range(n) for j in range(i + 1, n)]
    hops = [len(nx.shortest_path(club, i, j)) - 1 for i in range(n) for j in range(i + 1, n)]
    got = tree.distances()
    assert np.abs(got - expected).mean() < np.abs(got - hops).mean()
