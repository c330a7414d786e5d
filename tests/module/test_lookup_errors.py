"""Dict look-ups that fail raise their error: a key whose comparison with the
name looked up raises, in the type dict the front end reads and in
sys.modules when a failed import takes the module out again."""
import textwrap
import warnings

import pytest

from linear_model import faulty_batch, train_linear_model
from test_module_load import run_python, write_module

from qova import _diagnostics


class CollidingKey(object):
    """Hashes as `name` does; raises when compared once `failing` is set."""

    def __init__(self, name):
        self.name = name
        self.failing = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.failing:
            raise RuntimeError("key comparison failed")
        return False


def stranger_with(key):
    with warnings.catch_warnings():
        # 3.13 warns of a non-string key in a class's namespace.
        warnings.simplefilter("ignore", RuntimeWarning)
        return type("Stranger", (), {key: None})()


@pytest.mark.parametrize("failing", [False, True], ids=["compares", "fails"])
def test_front_end_raises_what_the_type_dict_look_up_raises(failing):
    model = train_linear_model(3, seed=1)
    fault_sample, fault_magnitude = faulty_batch(model, 2, seed=1)
    key = CollidingKey("__qova_engine__")
    stranger = stranger_with(key)
    key.failing = failing
    expected = (RuntimeError, "key comparison failed") if failing else (TypeError, "QOVA_RB.QOVA_RB")
    with pytest.raises(expected[0], match=expected[1]):
        _diagnostics.diagnose(stranger, fault_sample, fault_magnitude, model)


# Puts a key that hashes as "QOVA_RB" into sys.modules, imports QOVA_RB with a
# QOVA_Fit that lets the key compare `allowed` more times and then fails the
# import, and prints how the import ended.
FAILED_IMPORT = textwrap.dedent("""
    import json, sys

    class Key(object):
        allowed = None  # comparisons left before they fail; None: never fail
        def __hash__(self):
            return hash("QOVA_RB")
        def __eq__(self, other):
            if Key.allowed is not None:
                if Key.allowed == 0:
                    raise RuntimeError("key comparison failed")
                Key.allowed -= 1
            return False

    sys.modules[Key()] = None
    try:
        import QOVA_RB
    except BaseException as exc:
        Key.allowed = None
        context = exc.__context__
        report = [type(exc).__name__, str(exc), type(context).__name__, str(context)]
    else:
        report = None
    print(json.dumps(report))
""")

FIT_THAT_FAILS = """
    import __main__
    __main__.Key.allowed = {allowed}
    raise ImportError("fit is broken")
"""


@pytest.mark.parametrize("allowed", [0, 1], ids=["look-up", "removal"])
def test_failed_import_raises_what_leaving_sys_modules_raises(tmp_path, allowed):
    folder = write_module(tmp_path / "siblings", "QOVA_Fit.py",
                          FIT_THAT_FAILS.format(allowed=allowed))
    report = run_python(FAILED_IMPORT, tmp_path, folder)
    assert report == ["RuntimeError", "key comparison failed", "ImportError", "fit is broken"]
