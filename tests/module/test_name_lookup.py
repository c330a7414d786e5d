"""Module-level names are looked up at every use; range and round once at load."""
import builtins
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import CallLog, scripted_model, steady_clock, table_derivative, zero_fit
from harness import DELETE, assert_entry, assert_same_result, rebound
from linear_model import faulty_batch

HALF_ROWS = np.full((3, 2), 0.5)
MAGNITUDE = np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]])


class NumpyProxy:
    """Forwards to NumPy, logging every attribute asked for."""

    def __init__(self, hidden=()):
        self.asked = []
        self._hidden = hidden

    def __getattr__(self, name):
        self.asked.append(name)
        if name in self._hidden:
            raise AttributeError(name)
        return getattr(np, name)


def test_rebound_np_is_used_by_the_next_call(linear_model, rebind):
    rebind(time=steady_clock())
    fault_sample, fault_magnitude = faulty_batch(linear_model, 6, seed=31)
    expected = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    proxy = NumpyProxy()
    with rebound(QOVA_RB, np=proxy):
        actual = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    assert_same_result(actual, expected)
    assert {"zeros", "tile", "sum"} <= set(proxy.asked)
    assert proxy.asked.count("tile") == 4
    asked = len(proxy.asked)
    QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    assert len(proxy.asked) == asked


@pytest.mark.parametrize("hidden, line", [("zeros", 21), ("tile", 24)])
def test_np_without_a_function(hidden, line):
    with rebound(QOVA_RB, np=NumpyProxy(hidden=(hidden,))):
        with pytest.raises(AttributeError) as excinfo:
            QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(2, 0.1))
    assert_entry(excinfo, line)


@pytest.mark.parametrize("name, line", [
    ("np", 21), ("time", 29), ("QOVA_Fit", 35), ("QOVA_Derivative", 52),
])
def test_deleted_name_fails_at_its_first_use(name, line, rebind):
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    rebind(**{name: DELETE})
    with pytest.raises(NameError) as excinfo:
        QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(2, 0.1))
    assert type(excinfo.value) is NameError
    assert str(excinfo.value) == "name '%s' is not defined" % name
    assert_entry(excinfo, line)


def test_names_fall_back_to_builtins(rebind):
    log = CallLog()
    fit = log.fit(zero_fit)
    derivative = log.derivative(table_derivative({}, 0.0))
    rebind(np=DELETE, QOVA_Fit=DELETE, QOVA_Derivative=DELETE)
    rebind(builtins, np=np, QOVA_Fit=fit, QOVA_Derivative=derivative)
    result = QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(2, 0.1))
    # column 0 isolated in every row: one of the two faulty entries found
    assert result[0] == 50.0
    assert log.count("fit") == 3 and log.count("derivative") == 6


def test_module_name_shadows_builtin(rebind):
    log = CallLog()
    rebind(builtins, QOVA_Fit=lambda *args: pytest.fail("builtins consulted first"))
    rebind(QOVA_Fit=log.fit(zero_fit), QOVA_Derivative=table_derivative({}, 0.0))
    QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(2, 0.1))
    assert log.count("fit") == 3


def test_fit_rebound_between_samples_takes_effect_at_the_next(rebind):
    calls = []

    def replacement(x, *rest):
        calls.append("replacement")
        return x

    def original(x, *rest):
        calls.append("original")
        QOVA_RB.QOVA_Fit = replacement
        return x

    rebind(QOVA_Fit=original)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(2, 0.1))
    assert calls == ["original", "replacement", "replacement"]


def test_derivative_rebound_between_combinations_takes_effect_at_the_next(rebind):
    calls = []

    def replacement(*args):
        calls.append("replacement")
        return 5.0, None, None, None

    def original(*args):
        calls.append("original")
        QOVA_RB.QOVA_Derivative = replacement
        return 5.0, None, None, None

    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=original)
    QOVA_RB.QOVA_RB(HALF_ROWS[:1], MAGNITUDE[:1], scripted_model(2, 0.1))
    assert calls == ["original", "replacement", "replacement"]


def _forbidden(*args):
    raise AssertionError("looked up at call time")


@pytest.mark.parametrize("where", ["deleted from builtins", "shadowed in the module"])
def test_range_and_round_are_bound_at_load(where, linear_model, rebind):
    fault_sample, fault_magnitude = faulty_batch(linear_model, 6, seed=32)
    rebind(time=steady_clock())
    expected = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    saved = builtins.range, builtins.round
    try:
        if where == "deleted from builtins":
            del builtins.range, builtins.round
            actual = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
        else:
            with rebound(QOVA_RB, range=_forbidden, round=_forbidden):
                actual = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    finally:
        builtins.range, builtins.round = saved
    assert_same_result(actual, expected)
