"""One engine per process: the per-sample front end runs the engine of the
loaded QOVA_RB (its constants, bound builtins and caches), and each native
library exports its init function only."""
import inspect
import os
import shutil
import subprocess
import textwrap

import pytest

import QOVA_RB
from harness import LINEAR_MODEL_DIR, SUPPORT_DIR
from linear_model import faulty_batch, train_linear_model
from test_module_load import run_python

from qova import _diagnostics

# Rebinds what a copy of the engine would bind or fetch when its library is
# loaded (builtins range and round, the builtins module itself), loads the
# per-sample front end, puts everything back, and then lets the stand-ins
# misbehave: only code that kept them sees it. The module and the front end
# must still agree, in results and in failures.
REBOUND_BEFORE_LOADING = textwrap.dedent("""
    import builtins, json, sys, types, warnings
    import QOVA_RB                      # binds range and round here
    from doubles import steady_clock
    from linear_model import faulty_batch, train_linear_model

    real_range, real_round, real_builtins = builtins.range, builtins.round, builtins
    hostile = []

    def range(*args):
        numbers = real_range(*args)
        return numbers[::2] if hostile else numbers

    def round(number, *digits):
        return -12345 if hostile else real_round(number, *digits)

    def QOVA_Fit(x, v1, v2, w1, w2):
        return x * 0.0

    stand_in = types.ModuleType("builtins")
    vars(stand_in).update(vars(builtins))
    stand_in.range, stand_in.round, stand_in.QOVA_Fit = range, round, QOVA_Fit
    builtins.range, builtins.round = range, round
    sys.modules["builtins"] = stand_in
    try:
        import qova
        import qova._diagnostics
    finally:
        sys.modules["builtins"] = real_builtins
        builtins.range, builtins.round = real_range, real_round
    hostile.append(True)

    QOVA_RB.time = steady_clock()
    model = train_linear_model(4, seed=3)
    fault_sample, fault_magnitude = faulty_batch(model, 9, seed=3)

    def outcome(call):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return repr(call())
            except Exception as error:
                return "%s: %s" % (type(error).__name__, error)

    report = {}
    for case in ("bound", "QOVA_Fit deleted"):
        if case == "QOVA_Fit deleted":
            del QOVA_RB.QOVA_Fit
        module = outcome(lambda: tuple(QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)))
        diagnosis = outcome(lambda: qova.diagnose(fault_sample, fault_magnitude, model).indicators)
        report[case] = [module, diagnosis]
    print(json.dumps(report))
""")


def test_front_end_runs_the_engine_of_the_loaded_module(tmp_path):
    report = run_python(REBOUND_BEFORE_LOADING, tmp_path, LINEAR_MODEL_DIR, SUPPORT_DIR)
    module = {case: outcomes[0] for case, outcomes in report.items()}
    diagnosis = {case: outcomes[1] for case, outcomes in report.items()}
    assert diagnosis == module
    assert report["QOVA_Fit deleted"][0].startswith("NameError: name 'QOVA_Fit'")


def shared_libraries():
    import qova._diagnostics as front_end
    return [(QOVA_RB.__file__, "PyInit_QOVA_RB"),
            (front_end.__file__, "PyInit__diagnostics")]


def is_elf(path):
    with open(path, "rb") as library:
        return library.read(4) == b"\x7fELF"


@pytest.mark.parametrize("path, init", shared_libraries(),
                         ids=lambda value: os.path.basename(value).split(".")[0])
def test_only_the_init_function_is_exported(path, init):
    nm = shutil.which("nm")
    if nm is None or not is_elf(path):
        pytest.skip("needs nm and an ELF shared library")
    listing = subprocess.run([nm, "-D", "--defined-only", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, check=True)
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == [init]


class Forged(object):
    """Carries QOVA_RB's engine table without being QOVA_RB's function."""
    __qova_engine__ = type(QOVA_RB.QOVA_RB).__dict__["__qova_engine__"]


def same_name(fault_sample, fault_magnitude, model):
    return QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)


same_name.__name__ = same_name.__qualname__ = "QOVA_RB"


@pytest.mark.parametrize("function", [
    same_name,
    lambda *args: QOVA_RB.QOVA_RB(*args),
    QOVA_RB,
    vars(QOVA_RB),
    len,
    3,
    None,
    Forged(),
], ids=["python-function", "lambda", "module", "namespace", "builtin", "int", "none",
        "forged-table"])
def test_front_end_refuses_anything_but_the_function(function):
    model = train_linear_model(3, seed=1)
    fault_sample, fault_magnitude = faulty_batch(model, 2, seed=1)
    with pytest.raises(TypeError, match="QOVA_RB.QOVA_RB"):
        _diagnostics.diagnose(function, fault_sample, fault_magnitude, model)


def test_front_end_signature():
    signature = inspect.signature(_diagnostics.diagnose)
    assert list(signature.parameters) == ["function", "fault_sample", "fault_magnitude", "model"]
