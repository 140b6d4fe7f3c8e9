"""The command line's outputs: all or nothing, one line per fault, and its options."""

import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kelvaran
from kelvaran._output import write_edges
import kelvaran.cli
from kelvaran_helpers import random_tree_metric, run_cli

OLD = "old content\n"


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "d.npy"
    np.save(path, random_tree_metric(9, 3, hidden=9))
    return path


def _leftovers(folder):
    return sorted(
        p.name
        for p in folder.iterdir()
        if p.name.endswith(tuple(f".tmp{s}" for s in ("", ".nwk", ".png", ".pdf", ".svg", ".json")))
    )


def test_a_failing_plot_leaves_the_old_output_and_no_temporary_files(
    tmp_path, capsys, src, monkeypatch
):
    out = tmp_path / "tree.nwk"
    out.write_text(OLD)

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("matplotlib.figure.Figure.savefig", broken)
    status, _, err = run_cli(["embed", src, "-o", out, "--plot", tmp_path / "t.png"], capsys)
    assert status == 2 and err.count("\n") == 1 and "No space left on device" in err
    assert out.read_text() == OLD and not (tmp_path / "t.png").exists()
    assert _leftovers(tmp_path) == []


def test_an_interrupted_write_keeps_the_old_output(tmp_path, capsys, src, monkeypatch):
    out = tmp_path / "tree.json"
    out.write_text(OLD)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr("kelvaran._output.write_json", interrupted)
    status, _, err = run_cli(["embed", src, "-o", out], capsys)
    assert status == 130 and err == "kelvaran: interrupted; no output written\n"
    assert out.read_text() == OLD and _leftovers(tmp_path) == []


def test_both_outputs_are_written_together(tmp_path, capsys, src):
    status, _, err = run_cli(
        ["embed", src, "-o", tmp_path / "t.json", "--plot", tmp_path / "t.svg", "--quiet"], capsys
    )
    assert status == 0 and err == ""
    assert json.loads((tmp_path / "t.json").read_text())["n_points"] == 9
    assert (tmp_path / "t.svg").read_bytes().startswith(b"<?xml")
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "argv, message",
    [
        (["-o", "{src}"], "is the input file"),
        (["--plot", "{src}"], "must end in .png, .pdf, .svg"),
        (["-o", "{dir}/same.png", "--plot", "{dir}/same.png"], "is named twice as an output"),
        (["--plot", "{dir}/t.gif"], "must end in .png, .pdf, .svg"),
        (["--format", "json", "--midpoint"], "apply to Newick output only"),
        (["--root", "a", "--midpoint"], "not allowed with argument"),
        (["--precision", "0"], "--precision must be from 1 to 17"),
    ],
    ids=[
        "output-is-input",
        "plot-is-input",
        "same-output-twice",
        "plot-format",
        "root-with-json",
        "root-and-midpoint",
        "no-digits",
    ],
)
def test_refused_options(tmp_path, capsys, src, argv, message):
    argv = [a.format(src=src, dir=tmp_path) for a in argv]
    before = src.read_bytes()
    status, out, err = run_cli(["embed", src, *argv], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1 and message in err
    assert src.read_bytes() == before


def test_root_precision_and_report_options(tmp_path, capsys):
    path = tmp_path / "d.csv"
    path.write_text(
        ",a,b,c\na,0,0.1,0.30000000000000004\nb,0.1,0,0.2\nc,0.30000000000000004,0.2,0\n"
    )
    status, out, err = run_cli(["embed", path, "--root", "b", "--no-report"], capsys)
    assert status == 0 and err == "" and out == "(b:0,a:0.1,c:0.2);\n"
    status, out, _ = run_cli(
        ["embed", path, "--root", "b", "--internal-points", "--precision", "3", "--no-report"],
        capsys,
    )
    assert out == "(a:0.1,c:0.2)b;\n"
    status, _, err = run_cli(["embed", path], capsys)
    assert "3 points" in err and "average distortion" in err


def test_edge_rows_escape_tabs_line_breaks_and_backslashes():
    tree = kelvaran.Tree(
        {(0, 3): 1.0, (1, 3): 1.0, (2, 3): 1.0}, 3, labels=["t\tb", "n\nl", "b\\s"]
    )
    out = io.StringIO()
    write_edges(tree, out)
    rows = [row.split("\t") for row in out.getvalue().splitlines()]
    assert rows == [
        ["u", "v", "length", "u_label", "v_label"],
        ["0", "3", "1", "t\\tb", "-"],
        ["1", "3", "1", "n\\nl", "-"],
        ["2", "3", "1", "b\\\\s", "-"],
    ]


def test_json_has_no_nan_or_infinity():
    tree = kelvaran.Tree(
        {(0, 1): float("inf"), (1, 2): 1.0}, 3, labels=[float("nan"), np.int64(4), ("t", 1)]
    )
    doc = json.loads(tree.to_json(), parse_constant=lambda c: pytest.fail(f"JSON has {c}"))
    assert doc["labels"] == ["nan", 4, ["t", 1]] and doc["edges"][0] == [0, 1, None]


def _entry(args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "kelvaran", *map(str, args)],
        capture_output=True,
        text=True,
        check=False,
        **kwargs,
    )


def test_version():
    done = _entry(["--version"])
    assert done.returncode == 0 and done.stdout.strip() == f"kelvaran {kelvaran.__version__}"


def test_closed_standard_output_is_one_line_and_status_2(src):
    done = subprocess.run(
        f"{sys.executable} -m kelvaran embed {src} >&-",
        shell=True,
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert done.stderr.startswith("kelvaran: error: standard output")


def test_a_broken_pipe_ends_quietly_with_the_status_of_sigpipe(tmp_path):
    big = tmp_path / "big.npy"
    np.save(big, random_tree_metric(3000, 1, hidden=3000))
    done = subprocess.run(
        f"{sys.executable} -m kelvaran embed {big} | head -c 10 "
        f">/dev/null; exit ${{PIPESTATUS[0]}}",
        shell=True,
        executable="/bin/bash",
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 128 + 13 and done.stderr == ""


def test_progress_lines_only_on_a_terminal(src, monkeypatch, capsys):
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    status, _, err = run_cli(["embed", src, "--no-report"], capsys)
    phases = [line for line in err.splitlines() if line.startswith("kelvaran: ")]
    assert status == 0 and [p.split(":")[1].split()[0] for p in phases] == ["read", "embed"]
    assert all(line.endswith(" s in all)") for line in phases)
    status, _, err = run_cli(["embed", src, "--no-report", "--quiet"], capsys)
    assert err == ""


def test_warnings_are_one_line_each(tmp_path, capsys):
    path = tmp_path / "g.edgelist"
    path.write_text("a b 2.5\nb c\n")
    status, _, err = run_cli(["embed", path, "--no-report"], capsys)
    assert status == 0 and err.count("\n") == 1
    assert err.startswith("kelvaran: warning: ") and "line 2: no weight" in err


def test_weighted_edge_lists_use_their_weights(tmp_path, capsys):
    path = tmp_path / "g.edgelist"
    path.write_text("a b 2.5\nb c 0.5\nc d {'weight': 4}\n".replace("{'weight': 4}", "4"))
    status, out, err = run_cli(["embed", path, "--format", "json", "--no-report"], capsys)
    assert status == 0, err
    tree = kelvaran.Tree({(u, v): w for u, v, w in json.loads(out)["edges"]}, 4, list("abcd"))
    np.testing.assert_allclose(tree.distances(), [2.5, 3, 7, 0.5, 4.5, 4])


def test_the_demo_writes_into_the_current_folder(tmp_path):
    done = _entry(["demo"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "kelvaran-demo")) == [
        "taxa.nwk",
        "taxa.png",
        "tree.nwk",
        "tree.png",
    ]


def _points_file(path, points, sep, header, labels):
    rows = [[f"{v:.17g}" for v in row] for row in points]
    if labels:
        rows = [[f"p{i}"] + row for i, row in enumerate(rows)]
    if header:
        rows = [(["name"] if labels else []) + [f"x{k}" for k in range(points.shape[1])]] + rows
    path.write_text("\n".join(sep.join(r) for r in rows) + "\n")


@pytest.mark.parametrize(
    "name, sep, header, labels",
    [
        ("p.csv", ",", False, False),
        ("p.csv", ",", True, True),
        ("p.tsv", "\t", True, False),
        ("p.txt", " ", False, True),
        ("p.txt", ",", True, True),
        ("p.dat", "\t", False, False),
    ],
)
def test_points_are_read_from_text_tables(tmp_path, capsys, name, sep, header, labels):
    points = np.random.default_rng(4).random((12, 3))
    path = tmp_path / name
    _points_file(path, points, sep, header, labels)
    status, out, err = run_cli(
        ["embed", path, "--points", "--seed", "3", "--format", "json", "--no-report"], capsys
    )
    assert status == 0, err
    expected = kelvaran.embed_points(
        points, seed=3, labels=[f"p{i}" for i in range(12)] if labels else None
    )
    assert json.loads(out) == json.loads(expected.to_json())


@pytest.mark.parametrize(
    "argv, refine",
    [
        (["--refine", "{src}"], "ols"),
        (["{src}", "--refine"], "ols"),
        (["--refine", "relative", "{src}"], "relative"),
        (["--ref", "{src}"], "ols"),
        (["--refine=none", "{src}"], False),
        (["--refine", "none", "{src}"], False),
        (["{src}"], "ols"),
    ],
    ids=["before-the-file", "last", "criterion", "abbreviated", "none-joined", "none", "absent"],
)
def test_refine_takes_a_criterion_and_never_the_file_name(
    tmp_path, capsys, monkeypatch, src, argv, refine
):
    seen = {}

    def spy(data, **kwargs):
        seen.update(kwargs)
        return kelvaran.embed(data, **kwargs)

    monkeypatch.setattr(kelvaran.cli, "embed", spy)
    argv = [a.format(src=src) for a in argv]
    status, _, err = run_cli(["embed", *argv, "--no-report", "--seed", "1"], capsys)
    assert status == 0, err
    assert seen["refine"] == refine


def test_no_command_lists_the_commands(capsys):
    status, out, err = run_cli([], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1
    assert "kelvaran embed: embed a distance matrix" in err and "kelvaran demo: " in err


@pytest.mark.parametrize("suffix", [".png", ".PDF", ".svg"])
def test_a_picture_name_for_the_tree_text_is_refused(tmp_path, capsys, src, suffix):
    target = tmp_path / f"out{suffix}"
    status, out, err = run_cli(["embed", src, "-o", target], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1
    assert f"--plot {target}" in err and not target.exists()


def test_the_report_counts_trials_from_one_like_the_progress_bar(capsys, src):
    status, _, err = run_cli(
        ["embed", src, "--trials", "4", "--seed", "7", "--topology", "divisive"], capsys
    )
    chosen = kelvaran.embed(np.load(src), trials=4, seed=7, topology="divisive").trial
    assert status == 0 and f"trial {chosen + 1}/4 chosen" in err


def test_a_tau_too_large_is_one_error_line(tmp_path, capsys, src):
    target = tmp_path / "h.json"
    status, out, err = run_cli(["embed", src, "--hyperbolic", target, "--tau", "1e300"], capsys)
    assert status == 2 and err.count("\n") == 1 and err.startswith("kelvaran: error: --tau 1e+300")
    assert not target.exists() and _leftovers(tmp_path) == []


def test_tree_and_hyperbolic_json_write_labels_by_one_rule(tmp_path):
    from kelvaran.hyperbolic import write_hyperbolic_json

    labels = [np.int64(4), ("t", 1), 2.5, "s", float("nan")]
    tree = kelvaran.Tree(
        {(0, 5): 1.0, (1, 5): 1.0, (2, 5): 2.0, (3, 5): 1.0, (4, 5): 1.0}, 5, labels=labels
    )
    path = tmp_path / "h.json"
    write_hyperbolic_json(tree.to_hyperbolic(), path)
    assert json.loads(path.read_text())["labels"] == json.loads(tree.to_json())["labels"]


def _disk_distance(a, b):
    gap = np.sum((a - b) ** 2)
    return float(np.arccosh(1 + 2 * gap / ((1 - np.sum(a * a)) * (1 - np.sum(b * b)))))


def test_dim_gives_ball_coordinates_of_that_many_values(tmp_path, capsys, src):
    target = tmp_path / "h.npy"
    argv = ["embed", src, "--seed", "5", "--hyperbolic", target, "--dim", "4"]
    status, _, err = run_cli(argv, capsys)
    assert status == 0 and "hyperbolic: 4-D, tau " in err
    points = np.load(target, allow_pickle=False)
    emb = kelvaran.embed(np.load(src), seed=5).to_hyperbolic(dim=4)
    assert points.shape == (9, 4)
    for u, v in [(0, 1), (2, 7), (3, 8)]:
        assert _disk_distance(points[u], points[v]) == pytest.approx(emb.distance(u, v), rel=1e-9)


def test_hyperbolic_outputs_are_float64_by_default(tmp_path, capsys, src):
    as_json, as_npy = tmp_path / "h.json", tmp_path / "h.npy"
    for target in (as_json, as_npy):
        status, _, err = run_cli(["embed", src, "--seed", "5", "--hyperbolic", target], capsys)
        assert status == 0 and "hyperbolic: 2-D, tau " in err and "added distortion" in err
    document = json.loads(as_json.read_text(), parse_constant=pytest.fail)
    assert document["bits"] == 53 and document["added_distortion"] >= 0
    rows = np.array(document["coordinates"], dtype=np.float64)
    points = np.load(as_npy, allow_pickle=False)
    assert points.dtype == np.float64 and points.shape == (9, 2)
    index = {v: k for k, v in enumerate(document["vertices"])}
    assert np.array_equal(points, rows[[index[p] for p in range(9)]])
    emb = kelvaran.embed(np.load(src), seed=5).to_hyperbolic()
    assert emb.tau == document["tau"]
    for u, v in [(0, 1), (2, 7), (3, 8)]:
        assert _disk_distance(points[u], points[v]) == pytest.approx(emb.distance(u, v), rel=1e-9)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--hyperbolic", "{dir}/h.txt"], "--hyperbolic {dir}/h.txt: the name must end in .json"),
        (["--bits", "80"], "--bits needs --hyperbolic"),
        (["--hyperbolic", "{dir}/h.npy", "--bits", "80"], "--bits needs --hyperbolic OUT.json"),
        (["--hyperbolic", "{dir}/h.json", "--bits", "0"], "--bits must be at least 1"),
        (["--hyperbolic", "{dir}/h.npy", "--tau", "1e6"], "float64 does not hold the coordinates"),
        (["--dim", "3"], "--dim needs --hyperbolic"),
        (["--hyperbolic", "{dir}/h.npy", "--dim", "1"], "--dim must be from 2 to 64; got 1"),
    ],
    ids=[
        "extension",
        "bits-alone",
        "bits-npy",
        "bits-zero",
        "npy-beyond-float64",
        "dim-alone",
        "dim-one",
    ],
)
def test_hyperbolic_options_that_cannot_work_are_one_error_line(
    tmp_path, capsys, src, extra, message
):
    argv = ["embed", src, *[a.format(dir=tmp_path) for a in extra]]
    status, _, err = run_cli(argv, capsys)
    assert status == 2 and err.count("\n") == 1
    assert err.startswith("kelvaran: error: ") and message.format(dir=tmp_path) in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.npy"]


def test_hyperbolic_json_takes_exact_strings_beyond_float64(tmp_path, capsys, src):
    tau = 4 * kelvaran.embed(np.load(src), seed=5).to_hyperbolic().tau
    for bits in (None, 3000):
        target = tmp_path / f"h{bits}.json"
        extra = [] if bits is None else ["--bits", str(bits)]
        status, _, _ = run_cli(
            ["embed", src, "--seed", "5", "--hyperbolic", target, "--tau", tau, *extra], capsys
        )
        document = json.loads(target.read_text())
        assert status == 0 and document["bits"] > 53 and document["tau"] == tau
        assert bits is None or document["bits"] == bits
        assert all(isinstance(x, str) for row in document["coordinates"] for x in row)
