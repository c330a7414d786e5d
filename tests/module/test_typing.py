"""A type checker finds the types of the installed module and package: the
stub package of QOVA_RB and the marked qova package. Each check file makes
one deliberate mistake that only a checker that resolved the types reports."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CHECKS = {
    "module": ("import numpy, QOVA_RB\n"
               "tc: str = QOVA_RB.QOVA_RB(numpy.zeros((1, 1)), numpy.zeros((1, 1)), 0)[2]\n",
               'expression has type "int", variable has type "str"'),
    "package": ("import qova\n"
                "model: int = qova.PCAModel()\n",
                'expression has type "PCAModel", variable has type "int"'),
}


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_type_checker_resolves_the_installed_types(name, tmp_path):
    source, expected = CHECKS[name]
    (tmp_path / "check.py").write_text(source)
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # Outside the source tree, so that only the installed files are seen.
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), "check.py"],
        cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True)
    errors = completed.stdout.strip().splitlines()
    assert len(errors) == 1 and expected in errors[0], completed.stdout + completed.stderr
