"""The five indicators: differential runs against the reference body, and the
edge cases of detection, search and indicators with scripted model functions."""
import itertools
import math
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import (CallLog, Clock, identity_fit, scripted_model, steady_clock,
                     table_derivative, zero_fit)
from harness import assert_same_result
from linear_model import faulty_batch, scale, train_linear_model, with_sigma
from reference_body import reference_rb

import QOVA_Derivative as linear_derivative_module
import QOVA_Fit as linear_fit_module

LINEAR_FIT = linear_fit_module.QOVA_Fit
LINEAR_DERIVATIVE = linear_derivative_module.QOVA_Derivative

ROW_COUNTS = (0, 1, 3, 6, 10, 15, 20, 25)
VARIABLE_COUNTS = (1, 2, 3, 4, 5, 6)
# Control limits relative to the trained one: from flagging nearly every
# sample (and accepting little) to flagging only the large faults.
SIGMA_FACTORS = (0.05, 0.4, 1.0, 3.0, 20.0)


def run_both(fault_sample, fault_magnitude, model, fit, derivative, rebind):
    """Run the module and the reference with recorded model calls and warnings."""
    native_log, reference_log = CallLog(), CallLog()
    rebind(QOVA_Fit=native_log.fit(fit),
           QOVA_Derivative=native_log.derivative(derivative),
           time=steady_clock())
    with warnings.catch_warnings(record=True) as native_warnings:
        warnings.simplefilter("always")
        actual = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)
    with warnings.catch_warnings(record=True) as reference_warnings:
        warnings.simplefilter("always")
        expected = reference_rb(fault_sample, fault_magnitude, model,
                                reference_log.fit(fit),
                                reference_log.derivative(derivative),
                                clock=steady_clock())
    assert_same_result(actual, expected)
    assert native_log.events == reference_log.events

    def described(records):
        return [(r.category, str(r.message)) for r in records]
    assert described(native_warnings) == described(reference_warnings)
    return actual, native_log


def random_case(seed):
    # every pair of row and variable count once, the limits cycling across them
    m = ROW_COUNTS[seed % len(ROW_COUNTS)]
    n = VARIABLE_COUNTS[(seed // len(ROW_COUNTS)) % len(VARIABLE_COUNTS)]
    factor = SIGMA_FACTORS[seed % len(SIGMA_FACTORS)]
    model = train_linear_model(n, seed=100 + seed)
    model = with_sigma(model, model.sigma * factor)
    fault_sample, fault_magnitude = faulty_batch(model, m, seed=200 + seed)
    return fault_sample, fault_magnitude, model


CASES = range(len(ROW_COUNTS) * len(VARIABLE_COUNTS))


@pytest.mark.parametrize("seed", CASES)
def test_linear_model_matches_reference(seed, rebind):
    fault_sample, fault_magnitude, model = random_case(seed)
    before = fault_sample.copy()
    run_both(fault_sample, fault_magnitude, model, LINEAR_FIT, LINEAR_DERIVATIVE, rebind)
    assert fault_sample.dtype == before.dtype
    assert np.array_equal(fault_sample, before)


@pytest.mark.parametrize("sigma", [-1.0, 0.0, float("inf")])
def test_extreme_limits_match_reference(sigma, rebind):
    model = with_sigma(train_linear_model(3, seed=5), sigma)
    fault_sample, fault_magnitude = faulty_batch(model, 6, seed=6)
    run_both(fault_sample, fault_magnitude, model, LINEAR_FIT, LINEAR_DERIVATIVE, rebind)


def test_linear_cases_reach_deep_searches(rebind):
    """Guards the differential cases: accepted sizes beyond the first must occur."""
    depths = set()
    for seed in CASES:
        fault_sample, fault_magnitude, model = random_case(seed)
        _, log = run_both(fault_sample, fault_magnitude, model,
                          LINEAR_FIT, LINEAR_DERIVATIVE, rebind)
        depths.update(len(c) for c in log.combinations())
    assert {1, 2, 3} <= depths


def test_result_types(rebind, linear_model):
    fault_sample, fault_magnitude = faulty_batch(linear_model, 12, seed=3)
    result = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, linear_model)
    assert type(result) is tuple and len(result) == 5
    fdr, far, tc, dr, rod = result
    assert [type(v) for v in (fdr, far, dr)] == [np.float64] * 3
    assert type(tc) is int
    assert type(rod) is float


def test_integer_samples_give_the_float_result(rebind, linear_model):
    fault_sample, fault_magnitude = faulty_batch(linear_model, 10, seed=11)
    as_int = np.round(fault_sample).astype(np.int64)
    rows = []
    rebind(time=steady_clock(),
           QOVA_Fit=lambda x, *rest: rows.append(x.dtype) or LINEAR_FIT(x, *rest))
    from_int = QOVA_RB.QOVA_RB(as_int, fault_magnitude, linear_model)
    from_float = QOVA_RB.QOVA_RB(as_int.astype(np.float64), fault_magnitude, linear_model)
    assert_same_result(from_int, from_float)
    assert set(rows) == {np.dtype(np.float64)}


def test_model_functions_receive_the_scaled_row_and_the_model_objects(rebind):
    model = train_linear_model(3, seed=9)
    fault_sample, fault_magnitude = faulty_batch(model, 4, seed=9)
    model = with_sigma(model, -1.0)
    expected_rows = scale(fault_sample, model.maxdata, model.mindata)
    fits, derivatives = [], []

    def fit(*args, **kwargs):
        fits.append((args, kwargs))
        return LINEAR_FIT(*args)

    def derivative(*args, **kwargs):
        derivatives.append((args, kwargs, tuple(int(i) for i in args[5])))
        return LINEAR_DERIVATIVE(*args)

    rebind(QOVA_Fit=fit, QOVA_Derivative=derivative)
    QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)

    assert len(fits) == 4
    for sample_id, (args, kwargs) in enumerate(fits):
        assert kwargs == {} and len(args) == 5
        row = args[0]
        assert isinstance(row, np.ndarray) and row.dtype == np.float64 and row.shape == (3,)
        assert np.array_equal(row, expected_rows[sample_id])
        assert all(a is b for a, b in zip(args[1:], (model.v1, model.v2, model.w1, model.w2)))
    assert derivatives
    for args, kwargs, _ in derivatives:
        assert kwargs == {} and len(args) == 6
        assert all(a is b for a, b in zip(args[:4], (model.v1, model.v2, model.w1, model.w2)))
        assert isinstance(args[4], np.ndarray) and args[4].dtype == np.float64
        assert any(np.array_equal(args[4], row) for row in expected_rows)
        combination = args[5]
        assert isinstance(combination, np.ndarray) and combination.ndim == 1
        assert combination.dtype == np.array([0]).dtype
        assert list(combination) == sorted(set(int(i) for i in combination))


@pytest.mark.parametrize("values, expected", [
    ([-1.0, -1.0, -1.0], [-1.0, -1.0, -1.0]),
    ([5.0, 3.0, 2.0], [1.0, 1.0, 1.0]),
    ([2.0, 1.0, 0.5], [0.0, 0.0, 0.0]),
    ([8.0, -5.0, 1.25], [2.0, -3.0, 0.5]),
])
def test_scaling_maps_training_range_onto_unit_interval(values, expected, rebind):
    model = scripted_model(3, sigma=float("inf"),
                           maxdata=np.array([5.0, 3.0, 2.0]),
                           mindata=np.array([-1.0, -1.0, -1.0]))
    rows = []
    rebind(QOVA_Fit=lambda x, *rest: rows.append(x.copy()) or x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        QOVA_RB.QOVA_RB(np.array([values]), np.zeros((1, 3)), model)
    assert np.array_equal(rows[0], expected)


# --- detection ------------------------------------------------------------

HALF = np.array([[0.5, 0.5]])          # scales to itself; zero_fit error 0.5 exactly


@pytest.mark.parametrize("sigma, flagged", [
    (0.5, False),
    (float(np.nextafter(0.5, 0.0)), True),
    (float(np.nextafter(0.5, 1.0)), False),
])
def test_detection_is_strictly_greater_than_sigma(sigma, flagged, rebind):
    log = CallLog()
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=log.derivative(table_derivative({}, 0.0)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(HALF, np.array([[1.0, 0.0]]),
                                                scripted_model(2, sigma))
    assert dr == (100.0 if flagged else 0.0)
    assert (log.count("derivative") > 0) == flagged


@pytest.mark.parametrize("where", ["sample", "reconstruction"])
def test_nan_error_is_never_flagged(where, rebind):
    fault_sample = np.array([[0.5, 0.5], [0.25, 0.5], [0.5, 0.75]])
    if where == "sample":
        fault_sample[1, 0] = np.nan
        fit = zero_fit
    else:
        def fit(x, *rest):
            return np.full(x.shape, np.nan) if x[0] == 0.25 else np.zeros(x.shape)
    log = CallLog()
    rebind(QOVA_Fit=fit, QOVA_Derivative=log.derivative(table_derivative({}, 0.0)))
    fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(fault_sample, np.tile([1.0, 0.0], (3, 1)),
                                            scripted_model(2, sigma=-1.0))
    assert dr == pytest.approx(200.0 / 3.0)
    rows = {np.frombuffer(event[3]).tobytes() for event in log.events}
    assert len(rows) == 2 and np.array([0.25, 0.5]).tobytes() not in rows


@pytest.mark.parametrize("output", [np.zeros((1, 3)), 0.0, np.zeros(1)])
def test_output_broadcast_against_the_row(output, rebind):
    log = CallLog()
    rebind(QOVA_Fit=lambda *args: output,
           QOVA_Derivative=log.derivative(table_derivative({}, 0.0)))
    # error = 0.25 * 3 = 0.75 whatever the broadcast form of a zero output
    QOVA_RB.QOVA_RB(np.full((1, 3), 0.5), np.array([[1.0, 0.0, 0.0]]),
                    scripted_model(3, sigma=0.7))
    assert log.count("derivative") == 3


def test_zero_error_sample_is_not_flagged_at_zero_sigma(rebind):
    rebind(QOVA_Fit=identity_fit, QOVA_Derivative=table_derivative({}, 0.0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = QOVA_RB.QOVA_RB(HALF, np.ones((1, 2)), scripted_model(2, sigma=0.0))
    assert result[3] == 0.0


# --- isolation search -------------------------------------------------------

def all_combinations(n, up_to):
    return [c for k in range(1, up_to + 1) for c in itertools.combinations(range(n), k)]


def scripted_search(rebind, n, table, default, magnitude, sigma=1.0):
    """One sample, flagged by a reconstruction 10 away from every value, searched
    with indices from `table` (others `default`) against the limit 2 * sigma."""
    log = CallLog()
    rebind(QOVA_Fit=lambda x, *rest: x + 10.0,
           QOVA_Derivative=log.derivative(table_derivative(table, default)))
    with warnings.catch_warnings():
        # single-row batches often have no fault-free or no faulty entry
        warnings.simplefilter("ignore", RuntimeWarning)
        result = QOVA_RB.QOVA_RB(np.full((1, n), 0.5), np.array([magnitude], dtype=float),
                                 scripted_model(n, sigma=sigma))
    return result, log


def test_single_variable_accepted(rebind):
    (fdr, far, tc, dr, rod), log = scripted_search(
        rebind, 3, {(1,): 0.5}, 5.0, [0.0, 2.0, 0.0])
    assert log.combinations() == [(0,), (1,), (2,)]
    assert (fdr, far, dr, rod) == (100.0, 0.0, 100.0, 100.0)


def test_pair_accepted_after_rejected_singles_costs_six_calls(rebind):
    (fdr, far, tc, dr, rod), log = scripted_search(
        rebind, 3, {(0, 2): 0.5}, 5.0, [1.0, 0.0, 3.0])
    assert log.combinations() == all_combinations(3, 2)
    # isolated row [1, 0, 1]: both faulty entries found, the lowest marked column is 0
    assert (fdr, far, rod) == (100.0, 0.0, 0.0)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_no_size_accepted_evaluates_every_combination(n, rebind):
    magnitude = [3.0] + [1.0] * (n - 1)
    (fdr, far, tc, dr, rod), log = scripted_search(rebind, n, {}, 5.0, magnitude)
    assert log.combinations() == all_combinations(n, n)
    assert len(log.combinations()) == 2 ** n - 1
    # nothing isolated; argmax of the all-zero row is column 0, where the largest fault is
    assert (fdr, rod) == (0.0, 100.0)


def test_no_size_accepted_misses_when_largest_fault_is_not_first(rebind):
    (fdr, far, tc, dr, rod), _ = scripted_search(rebind, 2, {}, 5.0, [1.0, 3.0])
    assert rod == 0.0


@pytest.mark.parametrize("n", [1, 2])
def test_index_exactly_twice_sigma_is_rejected(n, rebind):
    table = {(i,): 2.0 for i in range(n)}
    (fdr, far, tc, dr, rod), log = scripted_search(
        rebind, n, table, float(np.nextafter(2.0, 0.0)), [1.0] + [0.0] * (n - 1))
    if n == 1:
        assert log.combinations() == [(0,)] and fdr == 0.0
    else:
        assert log.combinations() == [(0,), (1,), (0, 1)]
        assert (fdr, far) == (100.0, 100.0)


def test_tie_goes_to_first_combination_in_lexicographic_order(rebind):
    table = {c: 10.0 for c in itertools.combinations(range(4), 1)}
    table.update({(0, 3): 0.5, (1, 2): 0.5})
    (fdr, far, tc, dr, rod), log = scripted_search(rebind, 4, table, 1.5, [0.0, 1.0, 1.0, 0.0])
    assert log.combinations() == all_combinations(4, 2)
    # (0, 3) isolated: neither faulty variable found, both fault-free ones marked
    assert (fdr, far, rod) == (0.0, 100.0, 0.0)


@pytest.mark.parametrize("singles", [(np.nan, 0.0), (0.0, np.nan)])
def test_nan_index_rejects_its_size(singles, rebind):
    table = {(0,): singles[0], (1,): singles[1], (0, 1): 0.0}
    (fdr, far, tc, dr, rod), log = scripted_search(rebind, 2, table, 0.0, [1.0, 0.0])
    assert log.combinations() == [(0,), (1,), (0, 1)]
    assert (fdr, far) == (100.0, 100.0)


def test_several_isolated_variables_compare_by_the_lowest(rebind):
    table = {(1, 2): 0.0}
    (fdr, far, tc, dr, rod), _ = scripted_search(rebind, 3, table, 5.0, [0.0, 2.0, 3.0])
    # isolated [0, 1, 1]: the first marked column is 1, the largest fault is column 2
    assert (fdr, far, rod) == (100.0, 0.0, 0.0)


def test_largest_fault_is_taken_by_absolute_value(rebind):
    (fdr, far, tc, dr, rod), _ = scripted_search(
        rebind, 3, {(1,): 0.0}, 5.0, [0.5, -2.0, 1.0])
    # the negative entry is fault-free for fdr and far, but decides rod
    assert (fdr, far, rod) == (0.0, 100.0, 100.0)


@pytest.mark.parametrize("first_item", [np.float32(0.5), 0, True, np.array(0.5), "0.5"])
def test_index_may_be_any_number_storable_as_float64(first_item, rebind):
    log = CallLog()
    rebind(QOVA_Fit=lambda x, *rest: x + 10.0,
           QOVA_Derivative=log.derivative(lambda *args: (first_item, 1, 2, 3)))
    fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(np.full((1, 2), 0.5), np.array([[1.0, 0.0]]),
                                            scripted_model(2, sigma=1.0))
    assert log.combinations() == [(0,), (1,)]
    assert (fdr, far) == (100.0, 0.0)


@pytest.mark.parametrize("container", [tuple, list, iter])
def test_derivative_result_may_be_any_four_item_iterable(container, rebind):
    rebind(QOVA_Fit=lambda x, *rest: x + 10.0,
           QOVA_Derivative=lambda *args: container([0.5, 1, 2, 3]))
    fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(np.full((1, 2), 0.5), np.array([[1.0, 0.0]]),
                                            scripted_model(2, sigma=1.0))
    assert (fdr, far) == (100.0, 0.0)


def test_samples_are_searched_in_row_order_before_the_next_fit(rebind):
    log = CallLog()
    rebind(QOVA_Fit=log.fit(lambda x, *rest: x + 10.0 * (x[0] > 0)),
           QOVA_Derivative=log.derivative(table_derivative({(1,): 0.0}, 5.0)))
    fault_sample = np.array([[0.25, 0.0], [-0.5, 0.0], [0.75, 0.0]])
    QOVA_RB.QOVA_RB(fault_sample, np.tile([1.0, 0.0], (3, 1)), scripted_model(2, sigma=1.0))
    kinds = [(event[0], np.frombuffer(event[3])[0]) for event in log.events]
    assert kinds == [("fit", 0.25), ("derivative", 0.25), ("derivative", 0.25),
                     ("fit", -0.5),
                     ("fit", 0.75), ("derivative", 0.75), ("derivative", 0.75)]


# --- indicators -------------------------------------------------------------

def test_indicator_arithmetic_on_a_known_pattern(rebind):
    # rows 0 and 2 flagged; row 0 isolates column 0, row 2 isolates column 2
    table_by_row = {0.25: {(0,): 0.0}, 0.75: {(2,): 0.0}}

    def derivative(v1, v2, w1, w2, x, combination):
        key = tuple(int(i) for i in combination)
        return table_by_row[float(x[0])].get(key, 5.0), None, None, None

    rebind(QOVA_Fit=lambda x, *rest: x + 10.0 * (x[0] > 0), QOVA_Derivative=derivative)
    fault_sample = np.array([[0.25, 0.0, 0.0], [-0.5, 0.0, 0.0], [0.75, 0.0, 0.0]])
    fault_magnitude = np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 0.0], [0.0, 0.0, 0.0]])
    fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude,
                                            scripted_model(3, sigma=1.0))
    assert fdr == 1 / 3 * 100            # 1 of 3 faulty entries isolated
    assert far == 1 / 6 * 100            # 1 of 6 fault-free entries marked
    assert dr == 2 / 2 * 100             # 2 detected of 2 faulty samples
    assert rod == 0 / 2 * 100            # row 0: largest fault in column 2


def test_flagged_fault_free_samples_push_dr_above_100(rebind):
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    fault_magnitude = np.array([[0.0, 1.0], [0.0, 0.0], [0.0, 0.0]])
    fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(np.full((3, 2), 0.5), fault_magnitude,
                                            scripted_model(2, sigma=0.1))
    assert dr == 300.0
    assert type(dr) is np.float64


def test_all_zero_magnitudes(rebind):
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(np.full((2, 2), 0.5), np.zeros((2, 2)),
                                                scripted_model(2, sigma=0.1))
    assert math.isnan(fdr) and math.isinf(dr) and dr > 0
    assert far == 50.0
    assert rod == 100.0


def test_all_positive_magnitudes_make_far_nan(rebind):
    rebind(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        fdr, far, tc, dr, rod = QOVA_RB.QOVA_RB(np.full((2, 2), 0.5), np.ones((2, 2)),
                                                scripted_model(2, sigma=0.1))
    assert math.isnan(far) and fdr == 50.0


@pytest.mark.parametrize("elapsed_seconds, tc", [
    (0.0025, 2), (0.0035, 4), (0.0005, 0), (0.0015, 2), (0.0, 0), (0.0026, 3), (-0.0015, -2),
])
def test_elapsed_time_rounds_half_to_even(elapsed_seconds, tc, rebind):
    # the scripted readings must give the intended difference exactly
    assert elapsed_seconds * 1000 - 0.0 * 1000 == round(elapsed_seconds * 1000, 4)
    clock = Clock(0.0, elapsed_seconds)
    rebind(time=clock, QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({}, 0.0))
    result = QOVA_RB.QOVA_RB(np.full((1, 2), 0.5), np.array([[1.0, 0.0]]),
                             scripted_model(2, sigma=0.1))
    assert result[2] == tc and type(result[2]) is int
    assert clock.readings == 2
