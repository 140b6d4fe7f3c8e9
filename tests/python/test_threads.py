"""First calls from many threads at once, Ctrl-C during a long call, and fork after use."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from kelvaran_helpers import interrupt_child

# Every import of a numpy module sleeps (releasing the interpreter lock) before it loads, so
# that a first array conversion is always in the middle of importing numpy when other threads
# make their own first calls.
_SLOW_NUMPY = """
import importlib.abc, sys, time
class SlowNumpy(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            time.sleep(0.02)
        return None
sys.meta_path.insert(0, SlowNumpy())
"""

_FIRST_CALLS = """
import threading
import __kelvaran_embedding as ke

def path_graph(n):
    g = ke.Graph()
    for v in range(n - 1):
        g.add_edge(v, v + 1)
    return g

n = 20
line = [float(j - i) for i in range(n) for j in range(i + 1, n)]
calls = [
    lambda: ke.treerep(line, n),
    lambda: ke.treerep_graph(path_graph(12), 0.1),
    lambda: ke.graph_metric(path_graph(8)),
    lambda: path_graph(5).adj_list(),
    lambda: __import__("kelvaran").embed(line, topology="divisive", refine=False),
    lambda: __import__("kelvaran")._core.construct(line, n, 0.1, 7),
    lambda: __import__("kelvaran").embed(line, seed=3, trials=2, n_jobs=2, topology="divisive",
                                         refine=False),
]
threads_wanted = THREADS
start = threading.Barrier(threads_wanted)
errors = []

def run(k):
    start.wait()
    try:
        calls[k % len(calls)]()
    except BaseException as exc:
        errors.append(repr(exc))

threads = [threading.Thread(target=run, args=(k,)) for k in range(threads_wanted)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done", errors)
"""


def first_calls_script(threads):
    return _SLOW_NUMPY + _FIRST_CALLS.replace("THREADS", str(threads))


@pytest.mark.parametrize("threads", [2, 3, 6, 16])
def test_first_calls_from_many_threads_never_hang(threads):
    try:
        done = subprocess.run(
            [sys.executable, "-c", first_calls_script(threads)],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{threads} threads making their first calls hung for 60 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done []"


# All-zero distances with tol 0 make a degenerate run of several seconds.
_ZEROS = """
    import numpy as np
    import __kelvaran_embedding as ke
    n = 4000
    metric = np.zeros(n * (n - 1) // 2)
"""


def test_ctrl_c_stops_a_long_call_promptly():
    line, waited = interrupt_child(_ZEROS, "ke.treerep(metric, n, 0.0)", 0.5, "not metric.any()")
    assert line == "interrupted True"
    # The whole call takes several seconds; an interrupt between steps takes milliseconds.
    assert waited < 2.5


_LONG_SPLIT_RUN = textwrap.dedent("""
    import signal, sys
    import numpy as np
    from kelvaran import _core
    def threads():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) for l in status if l.startswith("Threads:"))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    X = np.random.default_rng(0).random((600_000, 10))
    before = threads()
    print("ready", flush=True)
    try:
        _core.construct_points(X, "euclidean", 1e-9, 1, n_threads=int(sys.argv[1]))
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", threads() - before, flush=True)
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="counts threads in /proc")
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_run_split_over_threads(threads):
    with subprocess.Popen(
        [sys.executable, "-c", _LONG_SPLIT_RUN, str(threads)], stdout=subprocess.PIPE, text=True
    ) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(1.0)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            line = child.stdout.readline().strip()
            waited = time.monotonic() - sent
            assert child.wait(timeout=60) == 0
        finally:
            child.kill()
    # Every worker is joined before the interrupt reaches Python.
    assert line == "interrupted 0"
    assert waited < 2.5


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_calls_work_in_a_child_forked_after_use():
    code = textwrap.dedent("""
        import os
        import numpy as np
        import __kelvaran_embedding as ke
        n = 200
        metric = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))[np.triu_indices(n, 1)]
        first = ke.treerep(metric.astype(float), n, 0.1)
        pid = os.fork()
        if pid == 0:
            tree = ke.treerep(metric.astype(float), n, 0.1)
            os._exit(0 if len(tree) == n - 1 else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), len(first))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "199"]


# A daemon thread repeats one long call while the main thread returns after `delay` seconds,
# so that the interpreter shuts down while the call is in flight.
_CALL_AT_EXIT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import kelvaran
    kind, delay = sys.argv[1], float(sys.argv[2])
    X = np.random.default_rng(0).random((3000, 4))
    D = kelvaran._core.point_distances(X, "euclidean")
    tree = kelvaran.embed(D, seed=1)
    big = np.random.default_rng(1).random((200_000, 3))
    calls = {
        "distortion": lambda: tree.distortion(D),
        "distances": lambda: tree.distances(),
        "seeded embed": lambda: kelvaran.embed(D, seed=2),
        "embed_points": lambda: kelvaran.embed_points(big, seed=3),
        "refit": lambda: tree.refit(D),
    }
    def repeat(call):
        while True:
            call()
    threading.Thread(target=repeat, args=(calls[kind],), daemon=True).start()
    time.sleep(delay)
""")


@pytest.mark.parametrize(
    "kind", ["distortion", "distances", "seeded embed", "embed_points", "refit"]
)
def test_interpreter_exits_cleanly_during_a_call_on_a_daemon_thread(kind):
    for delay in (0.05, 0.3, 0.7):
        try:
            done = subprocess.run(
                [sys.executable, "-c", _CALL_AT_EXIT, kind, str(delay)],
                capture_output=True,
                text=True,
                timeout=120,
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"the interpreter did not exit within 120 s ({kind}, {delay} s)")
        assert "terminate called" not in done.stderr
        assert done.returncode == 0, (delay, done.stderr)
