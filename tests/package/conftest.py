import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The package under test is the installed one (tools/test.sh builds it from
# this tree): its native front end is compiled, so the source folder alone
# cannot be imported in its place.
import qova  # noqa: E402


def tep_folder():
    return os.environ.get("QOVA_TEP_DIR") or os.path.join(
        REPO, os.pardir, "shared", "data", "tep")


@pytest.fixture
def tep_dir():
    folder = tep_folder()
    if not (os.path.isfile(os.path.join(folder, "d00.dat"))
            and os.path.isfile(os.path.join(folder, "d00_te.dat"))):
        pytest.skip("Tennessee Eastman files not found in %s (set QOVA_TEP_DIR)"
                    % folder)
    return folder


def _env():
    env = dict(os.environ)
    env.pop("QOVA_TEP_DIR", None)
    return env


class Run(object):
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr


def run_python(args, cwd=None):
    """A fresh interpreter: the evaluation module binds its model functions
    once per process, and this suite's parent conftest binds test models."""
    proc = subprocess.run([sys.executable] + list(args), cwd=cwd, env=_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    return Run(proc)


@pytest.fixture
def qova_cli(tmp_path):
    def run(*args):
        return run_python(["-m", "qova"] + [str(a) for a in args],
                          cwd=str(tmp_path))
    return run


@pytest.fixture
def script(tmp_path):
    def run(code):
        return run_python(["-c", code], cwd=str(tmp_path))
    return run


@pytest.fixture(scope="session")
def normal():
    return qova.simulate(400, seed=0)


@pytest.fixture(scope="session")
def pca(normal):
    return qova.PCAModel().fit(normal)


@pytest.fixture(scope="session")
def autoencoder(normal):
    return qova.AutoencoderModel().fit(normal, epochs=600)
