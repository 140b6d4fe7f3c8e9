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

from kelvaran.cli import main
from kelvaran.io import read_input
from kelvaran_helpers import random_tree_metric

PHYLIP_EXAMPLES = Path("/usr/share/doc/phylip/examples")
NAMES = ["Bovine", "Mouse", "Gibbon", "Orang", "Gorilla", "Chimp", "Human"]


def _skbio_data(*parts):
    skbio = pytest.importorskip("skbio")
    return Path(skbio.__file__).parent.joinpath(*parts)


def _dnadist(infile, tmp_path):
    """PHYLIP's dnadist run on `infile` with its default settings; returns its outfile."""
    assert shutil.which("phylip"), "the Debian package phylip (scripts/setup.sh) is missing"
    shutil.copy(infile, tmp_path / "infile")
    subprocess.run(["phylip", "dnadist"], input="y\n", cwd=tmp_path, capture_output=True,
                   text=True, check=True, timeout=60)
    return tmp_path / "outfile"


def _run(argv, capsys):
    status = main(argv)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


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
    status, out, err = _run(["embed", str(outfile), "--no-report"], capsys)
    assert status == 0, err
    assert all(f"'Taxon {i:02d}'" in out for i in range(12))


def test_phylip_s_own_distance_example_and_scikit_bio_s_lower_triangle():
    matrix, names = read_input(PHYLIP_EXAMPLES / "tests" / "distance.data")
    assert names == NAMES and matrix[6, 5] == 0.2570 and matrix[0, 1] == 1.2385
    lower, ids = read_input(_skbio_data("tree", "tests", "data", "mp100.phy"))
    assert ids == [f"Seq{i:02d}" for i in range(100)]
    assert lower[1, 0] == lower[0, 1] == 0.44084 and lower[3, 2] == 0.53672


@pytest.mark.parametrize("name, shape", [
    ("phylip_dm_valid_sq.dist", (5, 5)), ("phylip_dm_valid_lt.dist", (14, 14)),
    ("phylip_dm_simple_lt.dist", (4, 4)), ("phylip_dm_good_simple_strict_square.dist", (4, 4)),
])
def test_scikit_bio_s_valid_phylip_matrices_read_as_it_reads_them(name, shape):
    skbio = pytest.importorskip("skbio")
    path = _skbio_data("io", "format", "tests", "data", name)
    expected = skbio.DistanceMatrix.read(str(path), format="phylip_dm",
                                         strict="strict" in name)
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
    suffix = {"write.table": ".txt", "tab-unquoted": ".tsv", "numbers-only": ".txt",
              "numeric-row-names": ".txt"}.get(case, ".csv")
    path = tmp_path / f"d{suffix}"
    path.write_text(R_TABLES[case])
    matrix, names = read_input(path)
    np.testing.assert_array_equal(matrix, SQUARE)
    assert names == {"numbers-only": None, "numeric-row-names": ["1", "2", "3"]}.get(
        case, ["a", "b c", "d"])


def test_standard_input_is_read_for_a_dash(monkeypatch, capsys):
    text = "3\na 0 1 2\nb 1 0 1\nc 2 1 0\n"
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode())))
    status, out, err = _run(["embed", "-", "--no-report", "--internal-points"], capsys)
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


@pytest.mark.parametrize("name, content, extra, message", [
    ("zero.csv", None, [], "contains NUL bytes; not a text file"),
    ("zero.phy", None, ["--input-format", "phylip"], "contains NUL bytes"),
    ("zero.gml", None, ["--input-format", "gml"], "contains NUL bytes"),
    ("zero.npy", None, ["--input-format", "npy"], "not a .npy file"),
    ("huge.npy", _npy_claiming(10 ** 12), [], "header claims 1,000,000,000,000 cells"),
    ("short.npy", _npy_claiming(100), [], "header claims 100 cells (800 bytes) but only 64"),
    ("empty.npy", b"", [], "not a .npy file"),
    ("wide.csv", "0," + "1" * 131073 + "\n1,0\n", [], "a field of 131,073 characters"),
    ("deep.gml", "graph [" * 10000 + "]" * 10000, [], "lists nested 10000 deep"),
    ("empty.graphml", "", [], "empty file"),
    ("text.graphml", "not xml at all", [], "not XML"),
    ("taxa.phy", "20000\n", [], "announces 20,000 points; kelvaran embeds at most 16,384"),
    ("latin1.csv", b"0,1\n1,0\xe9\n", [], "line 2: not UTF-8 text"),
], ids=["dev-zero-csv", "dev-zero-phylip", "dev-zero-gml", "dev-zero-npy", "npy-claims-1e12",
        "npy-truncated", "npy-empty", "csv-field-too-long", "gml-too-deep", "graphml-empty",
        "graphml-not-xml", "phylip-too-many", "not-utf8"])
def test_claims_are_checked_before_allocating(tmp_path, capsys, name, content, extra, message):
    path = "/dev/zero" if content is None else _write(tmp_path / name, content)
    status, out, err = _run(["embed", path, *extra], capsys)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("kelvaran: error: ") and message in err


def test_the_bundled_matrix_reads_like_its_numbers(tmp_path):
    bundled = resources.files("kelvaran") / "data" / "taxa.phy"
    with resources.as_file(bundled) as path:
        matrix, names = read_input(path)
    (tmp_path / "same.csv").write_text(
        "\n".join(",".join([name] + [repr(float(v)) for v in row]) for name, row in zip(names, matrix)))
    again, again_names = read_input(tmp_path / "same.csv")
    np.testing.assert_array_equal(again, matrix)
    assert again_names == names


def test_a_large_csv_is_parsed_by_numpy_with_its_labels(tmp_path):
    d = squareform(random_tree_metric(300, 2, hidden=300))
    path = tmp_path / "big.csv"
    path.write_text("\n".join(f"p{i}," + ",".join(repr(float(v)) for v in row) for i, row in enumerate(d)))
    matrix, names = read_input(path)
    np.testing.assert_array_equal(matrix, d)
    assert names == [f"p{i}" for i in range(300)]
