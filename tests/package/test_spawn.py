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
