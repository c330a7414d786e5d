"""A run of the command stops on SIGINT and SIGTERM: its worker processes
end with it, it prints nothing but one line, and its exit status says which
signal stopped it; a parent killed outright takes its workers along.

The runs are real ones: a PCA model of the fault-free training file
diagnosing d06_te, whose unbounded search takes minutes, stopped a few
seconds in.
"""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import tep_folder

pytestmark = pytest.mark.skipif(
    os.name != "posix", reason="signals are sent as on POSIX")

# Seconds after which a run that was asked to stop counts as hung.
HUNG = 20
# Seconds a run gets to reach its search before the signal.
STARTUP = 3
WORKERS = 3


def _children(pid):
    """The process ids of every descendant of ``pid``."""
    try:
        import psutil
    except ImportError:
        psutil = None
    if psutil is not None:
        try:
            return [child.pid for child in
                    psutil.Process(pid).children(recursive=True)]
        except psutil.NoSuchProcess:
            return []
    if not os.path.isdir("/proc/self"):
        pytest.skip("neither psutil nor /proc to read the process table")
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except (IOError, OSError, IndexError):
                continue
            parents.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # a zombie has ended; only its entry waits for its reaper
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (IOError, OSError):
        return True


def _left(pids, within=5.0):
    """Of ``pids``, those still running after ``within`` seconds."""
    end = time.time() + within
    left = [pid for pid in pids if _alive(pid)]
    while left and time.time() < end:
        time.sleep(0.1)
        left = [pid for pid in left if _alive(pid)]
    return left


def _default_interrupt():
    # a shell's background job ignores SIGINT, and an ignored signal stays
    # ignored across exec: the run must get Python's own handler
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="module")
def pca_file(tmp_path_factory):
    folder = tep_folder()
    if not os.path.isfile(os.path.join(folder, "d06_te.dat")):
        pytest.skip("Tennessee Eastman files not found in %s" % folder)
    path = str(tmp_path_factory.mktemp("signals") / "pca.npz")
    subprocess.check_call(
        [sys.executable, "-m", "qova", "train", "--model", "pca", "-o", path,
         os.path.join(folder, "d00.dat")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def _start(pca_file, options, group=False):
    """The run, in a process group of its own with ``group``."""
    command = [sys.executable, "-m", "qova", "diagnose", pca_file,
               os.path.join(tep_folder(), "d06_te.dat"), "--fault-start",
               "161"] + list(options)

    def prepare():
        _default_interrupt()
        if group:
            os.setpgid(0, 0)
    return subprocess.Popen(command, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=prepare)


def _busy(proc, workers):
    """Waits until ``proc`` is searching (its workers started, if any);
    returns its descendants."""
    end = time.time() + STARTUP
    children = []
    while time.time() < end or len(children) < workers:
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.1)
        children = _children(proc.pid)
        assert time.time() < end + HUNG, "the workers never started"
    return children


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGINT, 130, "qova: interrupted"),
    (signal.SIGTERM, 143, "qova: terminated"),
], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("options, workers", [
    # the native pass in this process
    ((), 0),
    # native passes in the kept pool
    (("--workers", str(WORKERS)), WORKERS),
    # the per-call search's chunks in the kept pool
    (("--search", "exhaustive", "--workers", str(WORKERS)), WORKERS),
], ids=["native", "native-pool", "per-call-pool"])
def test_a_signal_stops_the_run_and_its_workers(pca_file, options, workers,
                                                signum, status, line):
    proc = _start(pca_file, options)
    try:
        children = _busy(proc, workers)
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=HUNG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out, err.splitlines()) == (status, "", [line])
    assert _left(children) == []


def test_an_interrupt_at_the_console_stops_the_pool_in_one_line(pca_file):
    # Ctrl-C reaches every process of the foreground group, workers too
    proc = _start(pca_file, ("--workers", str(WORKERS)), group=True)
    try:
        children = _busy(proc, WORKERS)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=HUNG)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert (proc.returncode, out, err.splitlines()) == (
        130, "", ["qova: interrupted"])
    assert _left(children) == []


def test_workers_end_with_a_parent_killed_outright(pca_file):
    proc = _start(pca_file, ("--workers", str(WORKERS)))
    try:
        children = _busy(proc, WORKERS)
        proc.kill()
        proc.communicate(timeout=HUNG)
        left = _left(children)
    finally:
        for pid in _children(proc.pid) + children:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)
    assert children and left == []


# One pass over every combination of 12 of 52 variables: minutes of work,
# interrupted after a moment.
_NATIVE_PASS = """
import os, signal, threading
import numpy as np
from qova import _search
rng = np.random.RandomState(0)
r = rng.standard_normal((80, 52))
z = rng.standard_normal(52)
gram = r.T.dot(r)
b = gram.dot(z)
base = float(r.dot(z).dot(r.dot(z)))
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    _search.size_pass(gram, b, 52, base, 0.0, 0.0, 12, -1.0)
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_native_pass_stops_on_an_interrupt():
    proc = subprocess.Popen([sys.executable, "-c", _NATIVE_PASS],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True,
                            preexec_fn=_default_interrupt)
    try:
        out, err = proc.communicate(timeout=HUNG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out, err) == (0, "interrupted\n", "")


_DASK_RUN = """
import sys
import warnings

import numpy as np

import qova

if __name__ == "__main__":
    warnings.simplefilter("ignore")
    model = qova.PCAModel().fit(qova.load_data(sys.argv[1]))
    samples = qova.load_data(sys.argv[2])
    magnitudes = np.zeros_like(samples)
    magnitudes[160:] = 1.0
    try:
        qova.evaluate(samples, magnitudes, model, workers=2, backend="dask")
    except KeyboardInterrupt:
        sys.stderr.write("interrupted\\n")
        sys.exit(130)
"""


def test_an_interrupt_stops_a_local_dask_cluster(tmp_path):
    pytest.importorskip("distributed")
    folder = tep_folder()
    if not os.path.isfile(os.path.join(folder, "d06_te.dat")):
        pytest.skip("Tennessee Eastman files not found in %s" % folder)
    script = tmp_path / "run.py"
    script.write_text(_DASK_RUN)
    proc = subprocess.Popen(
        [sys.executable, str(script), os.path.join(folder, "d00.dat"),
         os.path.join(folder, "d06_te.dat")], cwd=str(tmp_path),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, preexec_fn=_default_interrupt)
    try:
        _busy(proc, 2)
        # the workers' tasks under way, not the cluster still starting
        time.sleep(STARTUP)
        children = _children(proc.pid)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HUNG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    # the cluster's own teardown may log on some releases of distributed;
    # the run's last word is its own
    assert (proc.returncode, out, err.splitlines()[-1:]) == (
        130, "", ["interrupted"])
    assert _left(children) == []


def test_a_killed_worker_ends_the_run_in_one_line(pca_file):
    proc = _start(pca_file, ("--search", "exhaustive", "--workers",
                             str(WORKERS)))
    try:
        children = _busy(proc, WORKERS)
        os.kill(children[-1], signal.SIGKILL)
        out, err = proc.communicate(timeout=HUNG)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out) == (1, "")
    assert err.splitlines() == [
        "qova: error: a worker process ended during the run (it was killed, "
        "or ran out of memory): nothing was written; run again, with fewer "
        "--workers if memory is short"]
    assert _left(children) == []
