"""The module's results, call by call, equal those recorded in data/golden_module.json."""

import json

import pytest

from golden_calls import GOLDEN, SEQUENCES, replay, tree_metric

RECORDED = json.loads(GOLDEN.read_text())


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_fresh_process_replays_the_recorded_results(name):
    assert replay(SEQUENCES[name]) == RECORDED[name]


def test_parallel_partition_merges_do_not_depend_on_timing():
    # Half the points are internal vertices, so they often coincide with a step's hub in lists
    # long enough for the four workers.
    calls = [("treerep", tree_metric(2000, 1500, 11), 1500, 0.01)]
    first = replay(calls)
    for _ in range(4):
        assert replay(calls) == first
