"""Worker processes that start by spawning, as on Windows and macOS, give
what one process gives: every front end that spreads its work, its
indicators bit for bit and its per-sample decisions."""
import json
import subprocess
import sys

import pytest

import spawn_cases


@pytest.fixture(scope="module")
def spawned():
    proc = subprocess.run([sys.executable, spawn_cases.__file__, "spawn"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def here():
    return spawn_cases.run(workers=1)


@pytest.mark.parametrize("case", sorted(spawn_cases.CASES))
def test_spawned_workers_decide_as_this_process(spawned, here, case):
    assert spawned[case] == here[case]
    # the batch gives the comparison something to tell apart
    assert set(here[case]["indicators"]) != {float("nan").hex()}


def _start_method(_):
    import multiprocessing
    return multiprocessing.get_start_method()


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_start_method_is_the_one_the_environment_names(monkeypatch, method):
    import multiprocessing
    from qova.backends import pool
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip("no %s start here" % method)
    monkeypatch.setenv("QOVA_START_METHOD", method)
    pool.shutdown()
    try:
        started = dict(pool.KeptPool(2).map(_start_method, [(0,), (1,)]))
    finally:
        pool.shutdown()
    assert started == {0: method, 1: method}


def test_a_start_method_this_platform_lacks_is_refused(monkeypatch):
    from qova.backends import pool
    monkeypatch.setenv("QOVA_START_METHOD", "teleport")
    pool.shutdown()
    with pytest.raises(ValueError, match="QOVA_START_METHOD=teleport: "
                                         "processes start here by .*spawn"):
        list(pool.KeptPool(2).map(_start_method, [(0,)]))
