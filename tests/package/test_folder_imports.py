"""A folder of model functions whose modules import each other, as they
naturally would (``from QOVA_Fit import QOVA_Fit``), gets its own modules:
never the reference ones this room imported first, in this process, in
worker processes (forked or spawned), on Dask and through the command line.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import qova
from qova.engine import functions
from qova.models import kernels
import folder_cases
from folder_cases import IMPORTS, INLINE, outcome
from own_case import example


@pytest.fixture(scope="module")
def case():
    return example()


@pytest.fixture(scope="module")
def inline(case):
    """What the folder's arithmetic gives with nothing imported from the
    folder, in this process."""
    _, x, f, model = case
    return dict(evaluate=outcome(qova.evaluate(x, f, model, functions=INLINE)),
                diagnose=outcome(qova.diagnose(x, f, model, search="exhaustive",
                                               functions=INLINE)))


def _cli(qova_cli, tmp_path, x, f, model, folder):
    qova.save_model_arrays(str(tmp_path / "own.npz"), model)
    np.save(str(tmp_path / "x.npy"), x)
    np.save(str(tmp_path / "f.npy"), f)
    run = qova_cli("evaluate", "own.npz", "x.npy", "f.npy", "--functions",
                   folder, "--json")
    assert run.rc == 0, run.err
    out = json.loads(run.out)
    return outcome([out["fdr"], out["far"], out["tc"], out["dr"],
                    float("nan") if out["rod"] is None else out["rod"]])


HERE_CASES = {
    "diagnose": ("diagnose", lambda x, f, m, **_: qova.diagnose(
        x, f, m, search="exhaustive", functions=IMPORTS)),
    "evaluate": ("evaluate", lambda x, f, m, **_: qova.evaluate(
        x, f, m, functions=IMPORTS)),
    "evaluate, 2 processes": ("evaluate", lambda x, f, m, **_: qova.evaluate(
        x, f, m, workers=2, chunk_size=7, functions=IMPORTS)),
    "diagnose, 2 processes": ("diagnose", lambda x, f, m, **_: qova.diagnose(
        x, f, m, workers=2, search="exhaustive", functions=IMPORTS)),
    "qova evaluate --functions": ("evaluate", lambda x, f, m, cli, tmp:
                                  _cli(cli, tmp, x, f, m, IMPORTS)),
}


def test_the_reference_functions_are_imported_first():
    # the situation the folder must not fall into
    assert sys.modules["QOVA_Fit"].QOVA_Fit is kernels.fit
    assert sys.modules["QOVA_Derivative"].QOVA_Derivative is kernels.derivative


def test_the_batch_tells_the_folders_apart(case, inline):
    # the reference functions fail on this model; a fault is detected and
    # isolated, so the comparisons below compare something
    _, x, f, model = case
    with pytest.raises(Exception):
        qova.evaluate(x, f, model)
    assert set(inline["evaluate"]["indicators"]) != {float("nan").hex()}
    assert any(inline["diagnose"]["isolated"][50])


@pytest.mark.parametrize("name", sorted(HERE_CASES))
def test_the_folder_imports_its_own_neighbours(case, inline, qova_cli,
                                               tmp_path, name):
    _, x, f, model = case
    kind, front = HERE_CASES[name]
    result = front(x, f, model, cli=qova_cli, tmp=tmp_path)
    assert (result if isinstance(result, dict) else outcome(result)) == \
        inline[kind]
    # the process's own siblings are left as they are
    assert sys.modules["QOVA_Fit"].QOVA_Fit is kernels.fit
    assert qova.native().QOVA_Fit is kernels.fit


@pytest.mark.parametrize("mode", ["spawn", "dask"])
def test_workers_elsewhere_import_the_folders_neighbours(inline, mode):
    if mode == "dask":
        pytest.importorskip("distributed")
    proc = subprocess.run([sys.executable, folder_cases.__file__, mode],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert sorted(got) == sorted(folder_cases.cases(mode))
    for name in got:
        assert got[name] == inline[name], name


# ------------------------------------------------------- the folder's view

HELPER = "VALUE = %r\n"
DERIVATIVE = '''import helper
from QOVA_Fit import QOVA_Fit


def QOVA_Derivative(*args):
    # imported again when called, long after the folder was loaded
    from QOVA_Fit import QOVA_Fit as fit
    import helper as late
    return fit, late
'''
FIT = '''import helper


def QOVA_Fit(*args):
    return helper.VALUE
'''


def _folder(root, name, value, derivative=DERIVATIVE):
    folder = root / name
    folder.mkdir()
    (folder / "QOVA_Fit.py").write_text(FIT)
    (folder / "QOVA_Derivative.py").write_text(derivative)
    (folder / "helper.py").write_text(HELPER % value)
    return str(folder)


@pytest.mark.parametrize("first", ["QOVA_Fit", "QOVA_Derivative"])
def test_each_module_of_a_folder_is_loaded_once_and_seen_by_its_neighbours(
        tmp_path, first):
    folder = _folder(tmp_path, "model", first)
    before = set(sys.modules)
    if first == "QOVA_Derivative":
        # loaded before the QOVA_Fit it imports, as a worker may
        functions._load_file(os.path.join(folder, "QOVA_Derivative.py"))
    chosen = functions.resolve(folder)
    fit, derivative = chosen.fit, chosen.derivative
    late_fit, late_helper = derivative()
    assert derivative.__globals__["QOVA_Fit"] is fit is late_fit
    helper = fit.__globals__["helper"]
    assert derivative.__globals__["helper"] is helper is late_helper
    assert helper.__file__ == os.path.join(folder, "helper.py")
    assert fit() == first
    # nothing imported under the folder's plain names
    added = set(sys.modules) - before
    assert not added & {"QOVA_Fit", "QOVA_Derivative", "helper"}, added
    assert sys.modules["QOVA_Fit"].QOVA_Fit is kernels.fit
    # the same functions when resolved again, as a worker resolves them
    again = functions.from_addresses(chosen.addresses)
    assert (again.fit, again.derivative) == (fit, derivative)


def test_two_folders_with_a_helper_of_one_name_get_their_own(tmp_path):
    a = functions.resolve(_folder(tmp_path, "a", "a"))
    b = functions.resolve(_folder(tmp_path, "b", "b"))
    assert (a.fit(), b.fit()) == ("a", "b")
    assert a.derivative()[1].VALUE == "a"
    assert b.derivative()[1].VALUE == "b"


@pytest.mark.parametrize("derivative, error", [
    # a neighbour module is not a package
    ("import helper.part\nQOVA_Derivative = None\n",
     r"No module named 'helper\.part'; 'helper' is not a package"),
    # what the folder does not hold comes from sys.path, where it is not
    ("import helper_absent\nQOVA_Derivative = None\n",
     r"No module named 'helper_absent'"),
], ids=["not a package", "absent"])
def test_imports_the_folder_cannot_satisfy_are_named(tmp_path, derivative,
                                                     error):
    folder = _folder(tmp_path, "bad", "bad", derivative)
    with pytest.raises(qova.FunctionsError, match=error):
        functions.resolve(folder)
    # a failed load is not kept: fixed, the folder loads
    with open(os.path.join(folder, "QOVA_Derivative.py"), "w") as handle:
        handle.write(DERIVATIVE)
    assert functions.resolve(folder).derivative()[1].VALUE == "bad"


def test_a_package_of_the_folder_is_found_as_on_the_path(tmp_path):
    folder = _folder(tmp_path, "pkg", "pkg",
                     "from tools_of_pkg import twice\n"
                     "def QOVA_Derivative(x):\n    return twice(x)\n")
    package = tmp_path / "pkg" / "tools_of_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("def twice(x):\n    return 2 * x\n")
    assert functions.resolve(folder).derivative(4) == 8


@pytest.mark.parametrize("name", ["os", "random", "json"])
def test_the_standard_library_is_not_replaced_by_a_file_of_the_folder(
        tmp_path, name):
    folder = _folder(tmp_path, "std", "std",
                     "import %s\n"
                     "def QOVA_Derivative():\n    return %s\n" % (name, name))
    (tmp_path / "std" / (name + ".py")).write_text(
        "raise ImportError('the folder replaced %s')\n" % name)
    assert functions.resolve(folder).derivative() is sys.modules[name]
