"""What the command line's outputs do to what is already there: devices, FIFOs and symlinks
are written through, modes are kept, inputs are never replaced, targets are checked before
anything is computed, and signals leave no temporary file."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kelvaran.cli
from kelvaran_helpers import DEFAULT_SIGNALS, random_tree_metric, run_cli

OLD = "old content\n"


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "d.npy"
    np.save(path, random_tree_metric(6, seed=5))
    return path


def _leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if ".tmp" in p.name)


def _newick(src, capsys):
    status, out, err = run_cli(["embed", src, "--no-report", "--seed", "1"], capsys)
    assert status == 0, err
    return out


def test_a_device_node_is_written_through_and_stays_a_device(tmp_path, src, capsys):
    null = tmp_path / "null"
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    status, _, err = run_cli(["embed", src, "-o", null, "--no-report", "--seed", "1"], capsys)
    assert status == 0, err
    assert stat.S_ISCHR(os.lstat(null).st_mode) and os.lstat(null).st_rdev == os.makedev(1, 3)
    assert _leftovers(tmp_path) == []


def test_a_fifo_is_written_through_to_its_reader(tmp_path, src, capsys):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A reader that never blocks; the tree fits in the pipe's buffer.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        status, _, err = run_cli(["embed", src, "-o", fifo, "--no-report", "--seed", "1"], capsys)
        try:
            received = os.read(reader, 1 << 16).decode()
        except BlockingIOError:
            received = ""
    finally:
        os.close(reader)
    assert status == 0, err
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert received == _newick(src, capsys)


def test_a_link_to_standard_output_writes_there_and_stays_a_link(tmp_path, src, capsys):
    link = tmp_path / "out"
    os.symlink("/proc/self/fd/1", link)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "kelvaran",
            "embed",
            str(src),
            "-o",
            str(link),
            "--no-report",
            "--seed",
            "1",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == _newick(src, capsys) and os.readlink(link) == "/proc/self/fd/1"


def test_a_symlink_is_followed_and_its_target_replaced(tmp_path, src, capsys):
    real = tmp_path / "real.nwk"
    real.write_text(OLD)
    link = tmp_path / "link.nwk"
    os.symlink("real.nwk", link)
    status, _, err = run_cli(["embed", src, "-o", link, "--no-report", "--seed", "1"], capsys)
    assert status == 0, err
    assert os.readlink(link) == "real.nwk" and real.read_text() == _newick(src, capsys)
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_an_existing_file_keeps_its_mode(tmp_path, src, capsys, mode):
    out = tmp_path / "t.nwk"
    out.write_text(OLD)
    os.chmod(out, mode)
    status, _, err = run_cli(["embed", src, "-o", out, "--no-report", "--seed", "1"], capsys)
    assert status == 0, err
    assert stat.S_IMODE(os.stat(out).st_mode) == mode and out.read_text() != OLD


def test_a_new_file_gets_the_mode_the_umask_allows(tmp_path, src, capsys):
    umask = os.umask(0o027)
    try:
        status, _, err = run_cli(
            ["embed", src, "-o", tmp_path / "new.nwk", "--no-report", "--seed", "1"], capsys
        )
    finally:
        os.umask(umask)
    assert status == 0, err
    assert stat.S_IMODE(os.stat(tmp_path / "new.nwk").st_mode) == 0o640


def _wordnet_folder(tmp_path):
    folder = tmp_path / "wn"
    folder.mkdir()
    lines = [
        "00001740 03 n 01 entity 0 000 | root",
        "00002137 03 n 01 thing 0 001 @ 00001740 n 0000 | a thing",
        "00002452 03 n 01 other 0 001 @ 00001740 n 0000 | another",
    ]
    (folder / "data.noun").write_text("\n".join(lines) + "\n")
    return folder


def test_an_output_naming_the_wordnet_file_read_is_refused(tmp_path, capsys):
    folder = _wordnet_folder(tmp_path)
    before = (folder / "data.noun").read_bytes()
    status, _, err = run_cli(
        ["embed", folder, "--input-format", "wordnet", "-o", folder / "data.noun"], capsys
    )
    assert status == 2 and "is the input file" in err and err.count("\n") == 1
    assert (folder / "data.noun").read_bytes() == before


@pytest.mark.parametrize("how", ["stdin", "hard-link", "symlink"])
def test_an_output_naming_the_input_by_another_name_is_refused(tmp_path, src, how):
    before = src.read_bytes()
    if how == "stdin":
        target, argv, stdin = src, ["-"], open(src, "rb")
    elif how == "hard-link":
        target, argv, stdin = tmp_path / "alias.npy", [str(src)], None
        os.link(src, target)
    else:
        target, argv, stdin = tmp_path / "alias.npy", [str(src)], None
        os.symlink(src, target)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "kelvaran", "embed", *argv, "-o", str(target)],
            stdin=stdin,
            capture_output=True,
            text=True,
            check=False,
        )
    finally:
        if stdin is not None:
            stdin.close()
    assert done.returncode == 2 and "is the input file" in done.stderr, done.stderr
    assert src.read_bytes() == before


@pytest.mark.parametrize(
    "targets, message",
    [
        (["-o", "{dir}/keep.nwk", "--plot", "{dir}/folder.png"], "folder.png is a folder"),
        (
            ["-o", "{dir}/keep.nwk", "--hyperbolic", "{dir}/missing/h.json"],
            "missing/h.json: folder {dir}/missing does not exist",
        ),
        (["-o", "{dir}/folder.png/"], "is a folder"),
        (
            ["--plot", "{dir}/keep.nwk.png", "-o", "{dir}/missing/t.nwk"],
            "folder {dir}/missing does",
        ),
    ],
    ids=[
        "plot-is-a-folder",
        "hyperbolic-folder-missing",
        "output-is-a-folder",
        "output-folder-missing",
    ],
)
def test_every_target_is_checked_before_anything_is_computed(
    tmp_path, src, capsys, monkeypatch, targets, message
):
    (tmp_path / "folder.png").mkdir()
    keep = tmp_path / "keep.nwk"
    keep.write_text(OLD)

    def never(*args, **kwargs):
        pytest.fail("embedded before checking the outputs")

    monkeypatch.setattr(kelvaran.cli, "embed", never)
    argv = [a.format(dir=tmp_path) for a in targets]
    status, out, err = run_cli(["embed", src, *argv], capsys)
    assert status == 2 and out == "" and err.count("\n") == 1
    assert message.format(dir=tmp_path) in err and ".tmp" not in err
    assert keep.read_text() == OLD and _leftovers(tmp_path) == []


@pytest.mark.parametrize("failing", ["plot", "hyperbolic"])
def test_a_late_failure_leaves_every_earlier_output_as_it_was(
    tmp_path, src, capsys, monkeypatch, failing
):
    names = {"-o": "t.nwk", "--plot": "t.png", "--hyperbolic": "h.json"}
    for name in names.values():
        (tmp_path / name).write_text(OLD)

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    if failing == "plot":
        monkeypatch.setattr("matplotlib.figure.Figure.savefig", broken)
    else:
        monkeypatch.setattr("kelvaran.hyperbolic.json.dump", broken)
    argv = [x for option, name in names.items() for x in (option, tmp_path / name)]
    status, _, err = run_cli(["embed", src, *argv], capsys)
    assert status == 2 and "No space left on device" in err
    assert all((tmp_path / name).read_text() == OLD for name in names.values())
    assert _leftovers(tmp_path) == []


_SLOW_WRITER = DEFAULT_SIGNALS + textwrap.dedent("""
    import sys, time
    import kelvaran.cli
    from kelvaran.cli import main

    def slow(tree, fmt, out, **options):
        out.write("partial")
        out.flush()
        open(sys.argv[3], "w").close()
        time.sleep(60)

    kelvaran.cli.write_tree = slow
    sys.exit(main(["embed", sys.argv[1], "-o", sys.argv[2], "--no-report", "--seed", "1"]))
""")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_while_writing_removes_the_temporary_files(tmp_path, src, signum):
    out = tmp_path / "t.nwk"
    out.write_text(OLD)
    ready = tmp_path / "ready"
    proc = subprocess.Popen(
        [sys.executable, "-c", _SLOW_WRITER, str(src), str(out), str(ready)],
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 30
    while not ready.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.02)
    assert ready.exists() and _leftovers(tmp_path) != []
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == (130 if signum == signal.SIGINT else 128 + signum), err
    assert err.count("\n") == 1 and "no output written" in err
    assert out.read_text() == OLD and _leftovers(tmp_path) == []


def test_the_library_writer_ends_by_the_signal_after_cleaning_up(tmp_path):
    code = DEFAULT_SIGNALS + textwrap.dedent("""
        import sys, time
        from kelvaran._atomic import AtomicFiles

        def slow(out):
            out.write("partial")
            out.flush()
            open(sys.argv[2], "w").close()
            time.sleep(60)

        with AtomicFiles([sys.argv[1]]) as files:
            files.write_text(sys.argv[1], slow)
            files.commit()
    """)
    out, ready = tmp_path / "t.txt", tmp_path / "ready"
    out.write_text(OLD)
    proc = subprocess.Popen([sys.executable, "-c", code, str(out), str(ready)])
    deadline = time.monotonic() + 30
    while not ready.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.02)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGTERM
    assert out.read_text() == OLD and _leftovers(tmp_path) == []
