"""Readers on files real tools wrote, on R's tables, and on input that claims too much."""

import io
import shutil
import subprocess
import sys
from importlib import resources
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial.distance import squareform

from kelvaran.io import read_input
from kelvaran_helpers import random_tree_metric, run_cli

PHYLIP_EXAMPLES = Path("/usr/share/doc/phylip/examples")
NAMES = ["Bovine", "Mouse", "Gibbon", "Orang", "Gorilla", "Chimp", "Human"]


def _skbio_data(*parts):
    skbio = pytest.importorskip("skbio")
    return Path(skbio.__file__).parent.joinpath(*parts)


def _dnadist(infile, tmp_path):
    """PHYLIP's dnadist run on `infile` with its default settings; returns its outfile."""
    assert shutil.which("phylip"), "the Debian package phylip (scripts/setup.sh) is missing"
    shutil.copy(infile, tmp_path / "infile")
    subprocess.run(
        ["phylip", "dnadist"],
        input="y\n",
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    return tmp_path / "outfile"


def test_dnadist_output_on_phylip_s_example_reads_strict_names_with_spaces(tmp_path):
    outfile = _dnadist(PHYLIP_EXAMPLES / "infile", tmp_path)
    with pytest.warns(UserWarning, match="'H. Sapiens' and 'Chimp' is -1, PHYLIP's mark"):
        matrix, names = read_input(outfile)
    assert names == ["Turkey", "Salmo gair", "H. Sapiens", "Chimp", "Gorilla"]
    np.testing.assert_array_equal(matrix, matrix.T)
    assert matrix[0, 1] == pytest.approx(0.3816, abs=1e-4)


def test_dnadist_output_with_wrapped_rows_embeds(tmp_path, capsys):
    rng = np.random.default_rng(1)
    base = rng.choice(list("ACGT"), 120)
    rows = ["12 120"]
    for i in range(12):
        seq = np.where(rng.random(120) < 0.05 * (1 + i % 3), rng.choice(list("ACGT"), 120), base)
        rows.append(f"Taxon {i:02d}".ljust(10) + "".join(seq))
    (tmp_path / "seqs").write_text("\n".join(rows) + "\n")
    outfile = _dnadist(tmp_path / "seqs", tmp_path)
    assert any(line.startswith(" ") for line in outfile.read_text().splitlines()[1:])
    matrix, names = read_input(outfile)
    assert names == [f"Taxon {i:02d}" for i in range(12)] and matrix.shape == (12, 12)
    status, out, err = run_cli(["embed", str(outfile), "--no-report"], capsys)
    assert status == 0, err
    assert all(f"'Taxon {i:02d}'" in out for i in range(12))


def test_phylip_s_own_distance_example_and_scikit_bio_s_lower_triangle():
    matrix, names = read_input(PHYLIP_EXAMPLES / "tests" / "distance.data")
    assert names == NAMES and matrix[6, 5] == 0.2570 and matrix[0, 1] == 1.2385
    lower, ids = read_input(_skbio_data("tree", "tests", "data", "mp100.phy"))
    assert ids == [f"Seq{i:02d}" for i in range(100)]
    assert lower[1, 0] == lower[0, 1] == 0.44084 and lower[3, 2] == 0.53672


@pytest.mark.parametrize(
    "name, shape",
    [
        ("phylip_dm_valid_sq.dist", (5, 5)),
        ("phylip_dm_valid_lt.dist", (14, 14)),
        ("phylip_dm_simple_lt.dist", (4, 4)),
        ("phylip_dm_good_simple_strict_square.dist", (4, 4)),
    ],
)
def test_scikit_bio_s_valid_phylip_matrices_read_as_it_reads_them(name, shape):
    skbio = pytest.importorskip("skbio")
    path = _skbio_data("io", "format", "tests", "data", name)
    expected = skbio.DistanceMatrix.read(str(path), format="phylip_dm", strict="strict" in name)
    matrix, names = read_input(path, "phylip")
    assert matrix.shape == shape and names == list(expected.ids)
    np.testing.assert_array_equal(matrix, expected.data)


def test_forced_name_rules():
    path = _skbio_data("io", "format", "tests", "data", "phylip_dm_good_simple_strict_square.dist")
    assert read_input(path, "phylip-strict")[1][0] == "catcatcatc"
    with pytest.raises(ValueError, match="taxon 'catcatcatc0.0' has 3 distances, expected 4"):
        read_input(path, "phylip-relaxed")


SQUARE = np.array([[0, 1.5, 2], [1.5, 0, 2.5], [2, 2.5, 0]])
R_TABLES = {
    "write.table": '"a" "b c" "d"\n"a" 0 1.5 2\n"b c" 1.5 0 2.5\n"d" 2 2.5 0\n',
    "write.csv": '"","a","b c","d"\n"a",0,1.5,2\n"b c",1.5,0,2.5\n"d",2,2.5,0\n',
    "write.csv2": '"";"a";"b c";"d"\n"a";0;1,5;2\n"b c";1,5;0;2,5\n"d";2;2,5;0\n',
    "tab-unquoted": "\ta\tb c\td\na\t0\t1.5\t2\nb c\t1.5\t0\t2.5\nd\t2\t2.5\t0\n",
    "numbers-only": "0 1.5 2\n1.5 0 2.5\n2 2.5 0\n",
    "numeric-row-names": "1 0 1.5 2\n2 1.5 0 2.5\n3 2 2.5 0\n",
}


@pytest.mark.parametrize("case", list(R_TABLES))
def test_tables_as_r_writes_them(tmp_path, case):
    suffix = {
        "write.table": ".txt",
        "tab-unquoted": ".tsv",
        "numbers-only": ".txt",
        "numeric-row-names": ".txt",
    }.get(case, ".csv")
    path = tmp_path / f"d{suffix}"
    path.write_text(R_TABLES[case])
    matrix, names = read_input(path)
    np.testing.assert_array_equal(matrix, SQUARE)
    assert names == {"numbers-only": None, "numeric-row-names": ["1", "2", "3"]}.get(
        case, ["a", "b c", "d"]
    )


def test_standard_input_is_read_for_a_dash(monkeypatch, capsys):
    text = "3\na 0 1 2\nb 1 0 1\nc 2 1 0\n"
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode())))
    status, out, err = run_cli(["embed", "-", "--no-report", "--internal-points"], capsys)
    assert status == 0, err
    assert out == "((c:1)b:1)a;\n"


def _write(path, content):
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return str(path)


def _npy_claiming(cells):
    header = f"{{'descr': '<f8', 'fortran_order': False, 'shape': ({cells},), }}"
    header = header.ljust(118) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + b"\0" * 64


@pytest.mark.parametrize(
    "name, content, extra, message",
    [
        ("zero.csv", None, [], "contains NUL bytes; not a text file"),
        ("zero.phy", None, ["--input-format", "phylip"], "contains NUL bytes"),
        ("zero.gml", None, ["--input-format", "gml"], "contains NUL bytes"),
        ("zero.npy", None, ["--input-format", "npy"], "not a .npy file"),
        ("huge.npy", _npy_claiming(10**12), [], "header claims 1,000,000,000,000 cells"),
        ("short.npy", _npy_claiming(100), [], "header claims 100 cells (800 bytes) but only 64"),
        ("empty.npy", b"", [], "not a .npy file"),
        ("wide.csv", "0," + "1" * 131073 + "\n1,0\n", [], "a field of 131,073 characters"),
        ("deep.gml", "graph [" * 10000 + "]" * 10000, [], "lists nested 10000 deep"),
        ("empty.graphml", "", [], "empty file"),
        ("text.graphml", "not xml at all", [], "not XML"),
        ("taxa.phy", "20000\n", [], "announces 20,000 points; kelvaran embeds at most 16,384"),
        ("latin1.csv", b"0,1\n1,0\xe9\n", [], "line 2: not UTF-8 text"),
    ],
    ids=[
        "dev-zero-csv",
        "dev-zero-phylip",
        "dev-zero-gml",
        "dev-zero-npy",
        "npy-claims-1e12",
        "npy-truncated",
        "npy-empty",
        "csv-field-too-long",
        "gml-too-deep",
        "graphml-empty",
        "graphml-not-xml",
        "phylip-too-many",
        "not-utf8",
    ],
)
def test_claims_are_checked_before_allocating(tmp_path, capsys, name, content, extra, message):
    path = "/dev/zero" if content is None else _write(tmp_path / name, content)
    status, out, err = run_cli(["embed", path, *extra], capsys)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("kelvaran: error: ") and message in err


def test_the_bundled_matrix_reads_like_its_numbers(tmp_path):
    bundled = resources.files("kelvaran") / "data" / "taxa.phy"
    with resources.as_file(bundled) as path:
        matrix, names = read_input(path)
    (tmp_path / "same.csv").write_text(
        "\n".join(
            ",".join([name] + [repr(float(v)) for v in row]) for name, row in zip(names, matrix)
        )
    )
    again, again_names = read_input(tmp_path / "same.csv")
    np.testing.assert_array_equal(again, matrix)
    assert again_names == names


def test_a_large_csv_is_parsed_by_numpy_with_its_labels(tmp_path):
    d = squareform(random_tree_metric(300, 2, hidden=300))
    path = tmp_path / "big.csv"
    path.write_text(
        "\n".join(f"p{i}," + ",".join(repr(float(v)) for v in row) for i, row in enumerate(d))
    )
    matrix, names = read_input(path)
    np.testing.assert_array_equal(matrix, d)
    assert names == [f"p{i}" for i in range(300)]


def _feed_until_exit(argv, head, repeat, limit=64 << 20):
    """Runs the command on `head` then `repeat` over and over through a pipe; returns (status,
    stderr, bytes written) once it exits, having stopped feeding it after `limit` bytes."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "kelvaran", *argv],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        bufsize=0,
    )
    chunk = repeat * max(1, (1 << 16) // len(repeat))
    written = 0
    try:
        proc.stdin.write(head)
        while written < limit:
            proc.stdin.write(chunk)
            written += len(chunk)
    except BrokenPipeError:
        pass
    proc.stdin.close()
    proc.stdin = None
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err.decode(), written


@pytest.mark.parametrize(
    "argv, head, repeat, message",
    [
        (["embed", "-"], b"5\n", b"5\n", "more rows than the 5 taxa announced"),
        (
            ["embed", "-", "--input-format", "phylip"],
            b"2\na ",
            b"0 ",
            "longer than 16,777,216 bytes",
        ),
        (["embed", "-", "--input-format", "phylip"], b"2\na\nb 1\n", b"c 1\n", "more rows than"),
        (["embed", "-", "--input-format", "csv"], b"0,1\n1,0\n", b"1,0\n", "more rows than the 2"),
        (["embed", "-", "--points", "--input-format", "csv"], b"0,", b"0,", "longer than"),
        (["embed", "-", "--graph"], b"a b ", b"x", "longer than 1,048,576 bytes"),
        (
            ["embed", "-", "--input-format", "wordnet"],
            b"00001740 03 n 01 e 0 ",
            b"x",
            "longer than 1,048,576 bytes",
        ),
    ],
    ids=[
        "phylip-yes-5",
        "phylip-endless-row",
        "phylip-endless-taxa",
        "csv-endless-rows",
        "points-endless-line",
        "edgelist-endless-line",
        "wordnet-endless-line",
    ],
)
def test_endless_streams_are_refused_as_they_are_read(argv, head, repeat, message):
    status, err, written = _feed_until_exit(argv, head, repeat)
    assert status == 2 and err.count("\n") == 1 and message in err, err
    assert written < 32 << 20


@pytest.mark.parametrize(
    "line, message",
    [
        ("0," * (2 << 20) + "0\n", "2,097,153 fields; a matrix has at most 16,384 points"),
        (",".join(f'"{"n" * 240}{i}"' for i in range(16000)) + "\n", "column labels but no rows"),
    ],
    ids=["4-mb-of-zeros", "4-mb-header-of-quoted-names"],
)
def test_a_long_first_line_is_split_in_one_pass(tmp_path, line, message):
    path = tmp_path / "wide.csv"
    path.write_text(line)
    done = subprocess.run(
        [sys.executable, "-m", "kelvaran", "embed", str(path)],
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )
    assert done.returncode == 2 and message in done.stderr, done.stderr


_NAMESPACE = 'xmlns="http://graphml.graphdrawing.org/xmlns"'


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("bare.graphml", "<graphml></graphml>", "no <graph> element"),
        (
            "nograph.graphml",
            f'<?xml version="1.0"?><graphml {_NAMESPACE}></graphml>',
            "no <graph> element",
        ),
        ("page.txt", "<html><body>a page</body></html>\n", "not a GraphML graph"),
        ("odd.graphml", "<a><graph/></a>", "not a GraphML graph"),
        ("loose.gml", "graph [ node [ id 0 ] edge [ target 0 ] ]", "not a GML graph"),
    ],
    ids=[
        "no-namespace-no-graph",
        "namespace-no-graph",
        "txt-starting-with-angle",
        "graph-outside-graphml",
        "gml-edge-without-source",
    ],
)
def test_unreadable_graph_files_are_one_error_line(tmp_path, capsys, name, content, message):
    path = _write(tmp_path / name, content)
    status, out, err = run_cli(["embed", path], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1 and message in err, err


@pytest.mark.parametrize(
    "name, content",
    [
        (
            "nons.graphml",
            '<graphml><graph edgedefault="undirected"><node id="a"/><node id="b"/>'
            '<node id="c"/><edge source="a" target="b"/><edge source="b" target="c"/>'
            "</graph></graphml>",
        ),
        (
            "ids.gml",
            "graph [\n node [ id 0 ]\n node [ id 1 ]\n node [ id 2 ]\n"
            " edge [ source 0 target 1 ]\n edge [ source 1 target 2 ]\n]\n",
        ),
    ],
    ids=["graphml-without-namespace", "gml-ids-without-labels"],
)
def test_graph_files_networkx_reads_awkwardly_are_read(tmp_path, name, content):
    graph, labels = read_input(_write(tmp_path / name, content))
    assert labels is None and graph.number_of_nodes() == 3
    assert sorted(graph.degree[v] for v in graph) == [1, 1, 2]
    if name.endswith(".gml"):
        assert sorted(graph) == [0, 1, 2]


@pytest.mark.parametrize("attribute", ["{[]}", "{{}: 1}", "{" * 500 + "}" * 500, "{'weight': []}"])
def test_odd_edge_attributes_give_a_warning_and_unit_lengths(tmp_path, capsys, attribute):
    path = _write(tmp_path / "g.edgelist", f"a b {attribute}\nb c {attribute}\n")
    status, out, err = run_cli(["embed", path, "--no-report"], capsys)
    assert status == 0 and err.count("\n") == 1 and "is not a weight" in err
    assert out.count(":") >= 3


@pytest.mark.parametrize(
    "text, labels",
    [
        ("01 1\n1 2\n", ["01", "1", "2"]),
        ("\u0661 1\n1 2\n", ["\u0661", "1", "2"]),
        ("+1 1\n1 2\n", ["+1", "1", "2"]),
        ("-0 0\n0 2\n", ["-0", "0", "2"]),
        ("1 2\n2 -3\n", [1, 2, -3]),
    ],
    ids=["leading-zero", "arabic-indic-digit", "plus-sign", "minus-zero", "plain-integers"],
)
def test_edge_list_names_that_print_differently_stay_apart(tmp_path, text, labels):
    graph, found = read_input(_write(tmp_path / "g.edgelist", text))
    assert found == labels and len(graph.adj_list()) == 3


@pytest.mark.parametrize(
    "name, content, extra, where",
    [
        ("m.txt", "0 --5\n--5 0\n", [], "m.txt, line 1, column 2: '--5' is not a number"),
        ("m.csv", ",a,b\na,0,--5\nb,--5,0\n", [], "m.csv, line 2, column 3: '--5' is not a number"),
        ("p.csv", "0,1e\n1,2\n", ["--points"], "p.csv, line 1, column 2: '1e' is not a number"),
        ("m.phy", "2\na 0 --5\nb --5 0\n", [], "m.phy, line 2"),
    ],
    ids=["table", "csv", "points", "phylip"],
)
def test_a_mistyped_number_is_reported_with_its_line(tmp_path, capsys, name, content, extra, where):
    status, _, err = run_cli(["embed", _write(tmp_path / name, content), *extra], capsys)
    assert status == 2 and err.count("\n") == 1 and where in err, err


def test_a_tab_separated_edge_list_in_a_txt_file_gets_a_hint(tmp_path, capsys):
    path = _write(tmp_path / "g.txt", "alice\tbob\nbob\tcarol\ncarol\tdave\n")
    status, _, err = run_cli(["embed", path], capsys)
    assert status == 2 and err.count("\n") == 1 and err.rstrip().endswith("give --graph")
    status, out, err = run_cli(["embed", path, "--graph", "--no-report"], capsys)
    assert status == 0 and "alice" in out
