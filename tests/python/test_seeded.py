"""Seeded runs: the same tree in any process and with any number of threads."""

import json
import threading
import time

import numpy as np
import pytest
from scipy.spatial.distance import pdist

import kelvaran
from kelvaran import _core
from kelvaran_helpers import CONSTRUCTION, random_tree_metric, run_fresh, tree_path_lengths


def _points(n, seed=0, dim=5):
    return pdist(np.random.default_rng(seed).random((n, dim)))


_EMBED_AFTER_OTHER_WORK = """
import json, numpy as np, kelvaran, __kelvaran_embedding as ke
from scipy.spatial.distance import pdist
d = pdist(np.random.default_rng(4).random((300, 5)))
for _ in range({before}):
    ke.treerep(d, 300, 0.01)
    kelvaran.embed(d, topology="divisive", refine=False)
tree = kelvaran.embed(d, seed=12345, trials={trials}, n_jobs={jobs}, topology="divisive",
                      refine=False)
print(json.dumps([tree.trial, [[u, v, w.hex()] for (u, v), w in tree.edges.items()]]))
"""


def test_a_seed_gives_the_same_tree_in_any_process_whatever_ran_before():
    runs = [run_fresh(_EMBED_AFTER_OTHER_WORK.format(before=b, trials=1, jobs=1)) for b in (0, 3)]
    assert runs[0] == runs[1]


def test_the_chosen_trial_does_not_depend_on_the_thread_count():
    runs = {
        jobs: run_fresh(_EMBED_AFTER_OTHER_WORK.format(before=1, trials=8, jobs=jobs))
        for jobs in (1, 4)
    }
    assert runs[1] == runs[4]


def test_trials_are_seeded_by_spawned_children_and_the_best_is_kept():
    d = _points(120, 1)
    tree = kelvaran.embed(d, trials=5, seed=99, n_jobs=2, **CONSTRUCTION)
    children = np.random.SeedSequence(99).spawn(5)
    scores = []
    for child in children:
        pairs, lengths = _core.construct(d, 120, 1e-10 * d.max(), int(child.generate_state(1)[0]))
        scores.append(_core.tree_distortion(120, pairs, lengths, d)[0])
    assert tree.trial == int(np.argmin(scores))
    assert tree.score == pytest.approx(min(scores), rel=1e-12)
    one = kelvaran.embed(d, seed=99, **CONSTRUCTION)
    direct = _core.construct(d, 120, 1e-10 * d.max(), 99)
    assert list(one.edges) == [tuple(p) for p in direct[0].tolist()]
    assert one.trial == 0 and one.score is None


@pytest.mark.parametrize(
    "embed",
    [
        lambda X, jobs: kelvaran.embed(pdist(X), seed=7, trials=48, n_jobs=jobs, **CONSTRUCTION),
        lambda X, jobs: kelvaran.embed_points(X, seed=7, trials=48, n_jobs=jobs, **CONSTRUCTION),
        lambda X, jobs: kelvaran.embed_points(
            X, seed=7, trials=48, n_jobs=jobs, distances="on_demand", **CONSTRUCTION
        ),
    ],
    ids=["embed", "embed_points", "on_demand"],
)
def test_trials_run_on_at_most_one_thread_a_core(monkeypatch, embed):
    X = np.random.default_rng(3).random((12, 3))
    expected = embed(X, 1)
    monkeypatch.setattr(kelvaran._embed, "available_cores", lambda: 2)
    threads = set()
    for name in ("construct", "construct_points"):
        native = getattr(_core, name)
        monkeypatch.setattr(
            _core,
            name,
            lambda *a, _native=native, **k: threads.add(threading.get_ident()) or _native(*a, **k),
        )
    tree = embed(X, 10**6)
    assert len(threads) <= 2
    assert tree.trial == expected.trial and tree.edges == expected.edges


class _Stop(Exception):
    pass


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_billion_trials_start_at_once(monkeypatch, jobs):
    # Seeds are made as each trial starts, never all before the first.
    def stop(*args, **kwargs):
        raise _Stop

    monkeypatch.setattr(_core, "construct", stop)
    with pytest.raises(_Stop):
        kelvaran.embed(_points(10), seed=3, trials=10**9, n_jobs=jobs)


@pytest.mark.parametrize("data_seed", [2, 3])
def test_four_partition_workers_give_the_one_thread_tree(data_seed):
    # Half the points are internal, so merges happen in long lists.
    metric, n = random_tree_metric(1500, np.random.default_rng(data_seed)), 1500
    tol = 1e-10 * metric.max()
    one = _core.construct(metric, n, tol, 5, parallel=False)
    four = _core.construct(metric, n, tol, 5, parallel=True)
    np.testing.assert_array_equal(one[0], four[0])
    np.testing.assert_array_equal(one[1], four[1])


def test_seeded_trees_of_tree_metrics_are_exact():
    metric, n = random_tree_metric(400, np.random.default_rng(8)), 400
    tree = kelvaran.embed(metric, seed=3, **CONSTRUCTION)
    edges = tree.edges
    np.testing.assert_allclose(
        tree_path_lengths(edges, n)[np.triu_indices(n, 1)], metric, rtol=1e-9, atol=0
    )


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"seed": -1}, "seed must be None or a whole number"),
        ({"seed": 2**32}, "seed must be None or a whole number"),
        ({"seed": 1.5}, "seed must be None or a whole number"),
        ({"seed": True}, "seed must be None or a whole number"),
        ({"seed": "7"}, "seed must be None or a whole number"),
        ({"n_jobs": 0}, "n_jobs must be a whole number"),
        ({"n_jobs": -2}, "n_jobs must be a whole number"),
        ({"n_jobs": 2.0}, "n_jobs must be a whole number"),
    ],
    ids=[
        "seed-negative",
        "seed-too-large",
        "seed-float",
        "seed-bool",
        "seed-str",
        "jobs-zero",
        "jobs-minus-two",
        "jobs-float",
    ],
)
def test_refused_seeds_and_job_counts(kwargs, message):
    with pytest.raises(ValueError, match=message):
        kelvaran.embed(_points(10), **kwargs)


def test_a_numpy_integer_seed_is_taken_as_its_value():
    d = _points(50)
    assert (
        kelvaran.embed(d, seed=np.uint32(7), **CONSTRUCTION).edges
        == kelvaran.embed(d, seed=7, **CONSTRUCTION).edges
    )


def test_other_python_threads_run_while_a_seeded_run_works():
    d = _points(8000, 3, dim=10)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    result = {}

    def work():
        result["tree"] = kelvaran._core.construct(d, 8000, 1e-10 * d.max(), 1)

    worker = threading.Thread(target=work)
    ticker = threading.Thread(target=tick)
    ticker.start()
    began = time.perf_counter()
    worker.start()
    worker.join()
    ended = time.perf_counter()
    stop.set()
    ticker.join()
    during = [t for t in ticks if began < t < ended]
    # The ticker keeps ticking through the run, not only before and after it.
    assert len(during) >= 5, (len(during), ended - began)
    assert len(result["tree"][0]) >= 7999


def test_seeded_construction_refusals():
    with pytest.raises(ValueError, match=r"array must be size N\*\(N-1\)/2"):
        _core.construct(np.ones(4), 3, 0.1, 1)
    with pytest.raises(ValueError, match=r"seed must lie in \[0, 2\*\*32\)"):
        _core.construct(np.ones(3), 3, 0.1, 2**32)
    with pytest.raises(ValueError, match="^vector too long$"):
        _core.construct(np.zeros(16385 * 16384 // 2), 16385, 0.1, 1)


def test_cli_reports_the_chosen_trial(tmp_path, capsys):
    from kelvaran.cli import main

    path = tmp_path / "d.npy"
    np.save(path, _points(40))
    out = tmp_path / "t.json"
    assert (
        main(
            [
                "embed",
                str(path),
                "-o",
                str(out),
                "--trials",
                "4",
                "--seed",
                "5",
                "--jobs",
                "2",
                "--topology",
                "divisive",
            ]
        )
        == 0
    )
    assert "chosen (score " in capsys.readouterr().err
    again = tmp_path / "u.json"
    assert (
        main(
            [
                "embed",
                str(path),
                "-o",
                str(again),
                "--trials",
                "4",
                "--seed",
                "5",
                "--topology",
                "divisive",
                "--no-report",
            ]
        )
        == 0
    )
    assert json.loads(out.read_text()) == json.loads(again.read_text())
