"""Loading the module: its namespace, the published function, and failed imports."""
import builtins
import inspect
import itertools
import json
import os
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pytest

import QOVA_RB
from harness import (DEFINITION_LINE, INIT_ENTRY, LINEAR_MODEL_DIR, SOURCE_FILE,
                     SUPPORT_DIR)

DOC = ("\n    :param fault_sample:\n    :param fault_magnitude:\n"
       "    :param model:\n    :return:\n    ")
PARAMETERS = ("fault_sample", "fault_magnitude", "model")
LOAD_ORDER = ["np", "time", "QOVA_Fit", "itertools", "QOVA_Derivative", "QOVA_RB", "__test__"]


# --- in process ---------------------------------------------------------------

def test_module_namespace_after_import():
    assert QOVA_RB.__name__ == "QOVA_RB"
    assert QOVA_RB.__doc__ is None
    assert QOVA_RB.np is np
    assert QOVA_RB.time is time
    assert QOVA_RB.itertools is itertools
    assert QOVA_RB.QOVA_Fit is sys.modules["QOVA_Fit"].QOVA_Fit
    assert QOVA_RB.QOVA_Derivative is sys.modules["QOVA_Derivative"].QOVA_Derivative
    assert type(QOVA_RB.__test__) is dict and QOVA_RB.__test__ == {}
    assert vars(QOVA_RB)["__builtins__"] is builtins
    assert sys.modules["QOVA_RB"] is QOVA_RB


def test_names_are_bound_in_statement_order(tmp_path):
    # In a fresh interpreter: tests here delete and restore names, which
    # moves them to the end of the namespace.
    script = "import json, QOVA_RB; print(json.dumps(list(vars(QOVA_RB))))"
    keys = [key for key in run_python(script, tmp_path, LINEAR_MODEL_DIR) if key in LOAD_ORDER]
    assert keys == LOAD_ORDER


def test_model_functions_come_from_the_sibling_folder():
    assert os.path.dirname(sys.modules["QOVA_Fit"].__file__) == LINEAR_MODEL_DIR
    assert os.path.dirname(sys.modules["QOVA_Derivative"].__file__) == LINEAR_MODEL_DIR


def test_function_attributes():
    function = QOVA_RB.QOVA_RB
    assert callable(function)
    assert function.__name__ == "QOVA_RB"
    assert function.__qualname__ == "QOVA_RB"
    assert function.__module__ == "QOVA_RB"
    assert function.__doc__ == DOC
    assert function.__globals__ is vars(QOVA_RB)


def test_function_code_information():
    code = QOVA_RB.QOVA_RB.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_filename == SOURCE_FILE
    assert code.co_name == "QOVA_RB"
    assert code.co_firstlineno == DEFINITION_LINE
    assert code.co_argcount == 3
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames[:3] == PARAMETERS
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


def test_signature():
    signature = inspect.signature(QOVA_RB.QOVA_RB)
    assert str(signature) == "(fault_sample, fault_magnitude, model)"
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


# --- in a fresh interpreter -------------------------------------------------------

# Imports QOVA_RB and prints, as JSON, how the import ended.
IMPORT_REPORT = textwrap.dedent("""
    import json, sys, traceback
    report = {"error": None}
    try:
        import QOVA_RB
    except BaseException as exc:
        report["error"] = type(exc).__name__
        report["message"] = str(exc)
        report["name"] = getattr(exc, "name", None)
        report["entries"] = [[e.filename, e.name, e.lineno]
                             for e in traceback.extract_tb(exc.__traceback__)]
        report["left_in_sys_modules"] = "QOVA_RB" in sys.modules
    else:
        report["has_function"] = callable(getattr(QOVA_RB, "QOVA_RB", None))
    print(json.dumps(report))
""")


def native_module_dir():
    return os.path.dirname(os.path.abspath(QOVA_RB.__file__))


def run_python(script, tmp_path, *folders, options=()):
    """Run a script in a fresh interpreter that sees only `folders` and the module."""
    path = [str(folder) for folder in folders] + [native_module_dir()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    env.pop("PYTHONSTARTUP", None)
    completed = subprocess.run(
        [sys.executable] + list(options) + ["-c", script], cwd=str(tmp_path), env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def write_module(folder, name, source):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(textwrap.dedent(source))
    return folder


def init_entries(report):
    return [e for e in report["entries"] if e[1] == INIT_ENTRY]


def assert_init_entry(report, line, last=True):
    assert init_entries(report) == [[SOURCE_FILE, INIT_ENTRY, line]], report
    position = report["entries"].index([SOURCE_FILE, INIT_ENTRY, line])
    assert position >= 1 and report["entries"][0][0] == "<string>", report
    if last:
        assert position == len(report["entries"]) - 1, report
    return position


STUB_FIT = "def QOVA_Fit(x, v1, v2, w1, w2):\n    return x\n"
NO_FUNCTION = "VERSION = 1\n"


def test_import_succeeds_with_both_siblings(tmp_path):
    report = run_python(IMPORT_REPORT, tmp_path, LINEAR_MODEL_DIR)
    assert report == {"error": None, "has_function": True}


def test_missing_fit_module(tmp_path):
    report = run_python(IMPORT_REPORT, tmp_path, tmp_path / "empty")
    assert report["error"] == "ModuleNotFoundError"
    assert report["name"] == "QOVA_Fit"
    assert "QOVA_Fit" in report["message"]
    assert_init_entry(report, 3)


def test_fit_module_without_the_function(tmp_path):
    folder = write_module(tmp_path / "siblings", "QOVA_Fit.py", NO_FUNCTION)
    report = run_python(IMPORT_REPORT, tmp_path, folder, LINEAR_MODEL_DIR)
    assert (report["error"], report["message"]) == ("ImportError", "cannot import name QOVA_Fit")
    assert_init_entry(report, 3)


def test_missing_derivative_module(tmp_path):
    folder = write_module(tmp_path / "siblings", "QOVA_Fit.py", STUB_FIT)
    report = run_python(IMPORT_REPORT, tmp_path, folder)
    assert report["error"] == "ModuleNotFoundError"
    assert report["name"] == "QOVA_Derivative"
    assert_init_entry(report, 5)


def test_derivative_module_without_the_function(tmp_path):
    folder = write_module(tmp_path / "siblings", "QOVA_Derivative.py", NO_FUNCTION)
    report = run_python(IMPORT_REPORT, tmp_path, folder, LINEAR_MODEL_DIR)
    assert (report["error"], report["message"]) == (
        "ImportError", "cannot import name QOVA_Derivative")
    assert_init_entry(report, 5)


def test_attribute_error_other_than_missing_is_passed_on(tmp_path):
    folder = write_module(tmp_path / "siblings", "QOVA_Fit.py", """
        import sys, types

        class _Offline(types.ModuleType):
            @property
            def QOVA_Fit(self):
                raise LookupError("model store is offline")

        sys.modules[__name__].__class__ = _Offline
    """)
    report = run_python(IMPORT_REPORT, tmp_path, folder, LINEAR_MODEL_DIR)
    assert (report["error"], report["message"]) == ("LookupError", "model store is offline")
    position = assert_init_entry(report, 3, last=False)
    assert os.path.basename(report["entries"][position + 1][0]) == "QOVA_Fit.py"


def test_numpy_that_fails_to_import(tmp_path):
    folder = write_module(tmp_path / "shadow" / "numpy", "__init__.py",
                          'raise ImportError("numpy is broken here")\n').parent
    report = run_python(IMPORT_REPORT, tmp_path, folder, LINEAR_MODEL_DIR)
    assert (report["error"], report["message"]) == ("ImportError", "numpy is broken here")
    position = assert_init_entry(report, 1, last=False)
    # the entry stands before the frames of the package that raised
    following = report["entries"][position + 1][0]
    assert following.endswith(os.path.join("numpy", "__init__.py"))


def test_siblings_see_the_namespace_filled_in_statement_order(tmp_path):
    snapshot = textwrap.dedent("""
        import sys
        SEEN = [key for key in vars(sys.modules["QOVA_RB"])
                if key in {names!r} or key == "__builtins__"]
    """).format(names=LOAD_ORDER)
    folder = tmp_path / "siblings"
    write_module(folder, "QOVA_Fit.py", snapshot + STUB_FIT)
    write_module(folder, "QOVA_Derivative.py", snapshot + "def QOVA_Derivative(*a):\n    pass\n")
    report = run_python(textwrap.dedent("""
        import json, sys
        import QOVA_RB, QOVA_Fit, QOVA_Derivative
        print(json.dumps([QOVA_Fit.SEEN, QOVA_Derivative.SEEN]))
    """), tmp_path, folder)
    assert report == [["__builtins__", "np", "time"],
                      ["__builtins__", "np", "time", "QOVA_Fit", "itertools"]]


def test_import_warns_nothing_on_the_interpreter_it_was_built_for(tmp_path):
    report = run_python(textwrap.dedent("""
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import QOVA_RB
        print(json.dumps([str(w.message) for w in caught
                          if issubclass(w.category, RuntimeWarning)]))
    """), tmp_path, LINEAR_MODEL_DIR, options=("-W", "error::RuntimeWarning"))
    assert report == []


# --- a failed import can be retried --------------------------------------------------

RETRY_REPORT = textwrap.dedent("""
    import json, sys, traceback
    sys.path.insert(0, {support!r})
    report = {{}}
    try:
        import QOVA_RB
    except ImportError as exc:
        report["first"] = type(exc).__name__
    report["left_in_sys_modules"] = "QOVA_RB" in sys.modules
    {fix}
    import QOVA_RB
    import numpy as np
    from linear_model import faulty_batch, train_linear_model
    model = train_linear_model(3, seed=1)
    result = QOVA_RB.QOVA_RB(*faulty_batch(model, 8, seed=2), model=model)
    report["types"] = [type(v).__name__ for v in result]
    report["fit_bound"] = QOVA_RB.QOVA_Fit is sys.modules["QOVA_Fit"].QOVA_Fit
    try:
        QOVA_RB.QOVA_RB(1, 2)
    except TypeError as exc:
        entry = traceback.extract_tb(exc.__traceback__)[-1]
        report["binding"] = [str(exc), entry.filename, entry.name, entry.lineno]
    print(json.dumps(report))
""")

FIXES = {
    # the folder of the model functions was not on the path yet
    "missing module": ("", "sys.path.insert(0, {linear!r})"),
    # the sibling module lacked the function until now
    "missing attribute": (
        NO_FUNCTION,
        "import QOVA_Derivative; QOVA_Derivative.QOVA_Derivative = "
        "__import__('QOVA_Derivative_linear').QOVA_Derivative"),
}


@pytest.mark.parametrize("cause", sorted(FIXES))
def test_import_succeeds_once_the_cause_is_gone(cause, tmp_path):
    broken_source, fix = FIXES[cause]
    folders = [tmp_path / "siblings"]
    write_module(folders[0], "QOVA_Fit.py", "from QOVA_Fit_linear import QOVA_Fit\n")
    if broken_source:
        write_module(folders[0], "QOVA_Derivative.py", broken_source)
    # the linear model under other names, so that it is not found as the siblings
    for stem in ("QOVA_Fit", "QOVA_Derivative"):
        with open(os.path.join(LINEAR_MODEL_DIR, stem + ".py")) as source:
            write_module(folders[0], stem + "_linear.py", source.read())
    script = RETRY_REPORT.format(support=SUPPORT_DIR, fix=fix.format(linear=LINEAR_MODEL_DIR))
    report = run_python(script, tmp_path, *folders)
    assert report["first"] in ("ImportError", "ModuleNotFoundError")
    assert report["left_in_sys_modules"] is False
    assert report["types"] == ["float64", "float64", "int", "float64", "float"]
    assert report["fit_bound"] is True
    assert report["binding"] == ["QOVA_RB() takes exactly 3 positional arguments (2 given)",
                                 SOURCE_FILE, "QOVA_RB.QOVA_RB", DEFINITION_LINE]


def test_failed_import_leaves_a_replaced_module_entry_alone(tmp_path):
    folder = write_module(tmp_path / "siblings", "QOVA_Fit.py", """
        import sys, types
        sys.modules["QOVA_RB"] = types.ModuleType("QOVA_RB_replacement")
        def QOVA_Fit(x, v1, v2, w1, w2):
            return x
    """)
    report = run_python(textwrap.dedent("""
        import json, sys
        try:
            import QOVA_RB
        except ImportError:
            pass
        entry = sys.modules.get("QOVA_RB")
        print(json.dumps(None if entry is None else entry.__name__))
    """), tmp_path, folder)
    assert report == "QOVA_RB_replacement"
