"""A batch without a detected sample still returns its indicators, with rod
undefined (nan) and one RuntimeWarning instead of a division error."""
import math
import os
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import (CallLog, identity_fit, scripted_model, steady_clock, table_derivative,
                     zero_fit)
from harness import assert_entry, assert_same_result
from linear_model import faulty_batch, with_sigma
from reference_body import NO_DETECTION_MESSAGE, reference_rb

import QOVA_Derivative as linear_derivative_module
import QOVA_Fit as linear_fit_module


def call_recording_warnings(*args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = QOVA_RB.QOVA_RB(*args)
    return result, caught


def mend_warnings(caught):
    return [w for w in caught if str(w.message) == NO_DETECTION_MESSAGE]


def assert_rod_undefined(result, caught):
    rod = result[4]
    assert type(rod) is float and math.isnan(rod)
    # float('nan'), as the interpreted statement gives it: a positive NaN
    assert math.copysign(1.0, rod) == 1.0
    found = mend_warnings(caught)
    assert len(found) == 1
    assert issubclass(found[0].category, RuntimeWarning)
    # raised from C, the warning points at the caller's line
    assert os.path.abspath(found[0].filename) == os.path.abspath(__file__)


def test_fault_free_batch_below_the_limit(rebind):
    rebind(QOVA_Fit=identity_fit, time=steady_clock())
    fault_magnitude = np.array([[1.0, 0.0], [0.0, 0.0], [0.0, -2.0]])
    result, caught = call_recording_warnings(np.full((3, 2), 0.5), fault_magnitude,
                                             scripted_model(2, 0.0))
    assert_rod_undefined(result, caught)
    fdr, far, tc, dr = result[:4]
    assert (fdr, far, tc, dr) == (0.0, 0.0, 0, 0.0)
    assert [type(v) for v in (fdr, far, dr)] == [np.float64] * 3
    # nothing else was worth a warning: every denominator is positive
    assert len(caught) == 1


def test_model_that_detects_nothing_matches_reference(linear_model, rebind):
    model = with_sigma(linear_model, float("inf"))
    fault_sample, fault_magnitude = faulty_batch(model, 12, seed=41)
    rebind(time=steady_clock())
    result, caught = call_recording_warnings(fault_sample, fault_magnitude, model)
    assert_rod_undefined(result, caught)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference_rb(fault_sample, fault_magnitude, model,
                                linear_fit_module.QOVA_Fit,
                                linear_derivative_module.QOVA_Derivative,
                                clock=steady_clock())
    assert_same_result(result, expected)


def test_zero_rows(rebind):
    log = CallLog()
    rebind(QOVA_Fit=log.fit(zero_fit),
           QOVA_Derivative=log.derivative(table_derivative({}, 0.0)))
    result, caught = call_recording_warnings(np.zeros((0, 3)), np.zeros((0, 3)),
                                             scripted_model(3, -1.0))
    assert_rod_undefined(result, caught)
    fdr, far, tc, dr = result[:4]
    assert all(type(v) is np.float64 and math.isnan(v) for v in (fdr, far, dr))
    assert type(tc) is int
    assert log.events == []


def test_detected_sample_gives_no_mend_warning(rebind):
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    result, caught = call_recording_warnings(np.full((2, 2), 0.5),
                                             np.array([[1.0, 0.0], [0.0, 0.0]]),
                                             scripted_model(2, 0.1))
    assert mend_warnings(caught) == []
    assert result[4] == 100.0 and type(result[4]) is float


def test_warning_turned_into_an_error_fails_the_call(rebind):
    rebind(QOVA_Fit=identity_fit)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as excinfo:
            QOVA_RB.QOVA_RB(np.full((2, 2), 0.5), np.array([[1.0, 0.0], [0.0, 0.0]]),
                            scripted_model(2, 0.0))
    assert str(excinfo.value) == NO_DETECTION_MESSAGE
    assert_entry(excinfo, 73)
