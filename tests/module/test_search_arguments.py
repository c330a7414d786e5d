"""What model functions see of their arguments, and what the search makes of
what they do with them: the module and the pure-Python rendering must agree,
call for call, whatever a model keeps, changes or returns."""
import warnings
import weakref

import numpy as np
import pytest

import QOVA_RB
from doubles import scripted_model, zero_fit
from harness import outcome_of, rebound, same
from reference_body import reference_rb

N = 4
SIGMA = 1.0


def batch():
    rng = np.random.RandomState(5)
    samples = rng.uniform(0.6, 1.0, size=(5, N))  # every row's error exceeds SIGMA
    magnitude = np.zeros((5, N))
    magnitude[np.arange(5), rng.randint(0, N, size=5)] = 2.0
    return samples, magnitude


def observe(log, x, combination):
    log.append((tuple(combination.tolist()), str(combination.dtype), combination.ndim,
                combination.flags.writeable, tuple(x.tolist()), x.ndim))


def keeps_everything():
    log, kept = [], []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        kept.append((x, combination))
        return (0.5 if len(combination) == 2 else 3.0), None, None, None

    def report():
        # Every kept argument still holds what it held during its call.
        return log, [(tuple(c.tolist()), tuple(x.tolist())) for x, c in kept]
    return derivative, report


def changes_combination_during_call():
    log = []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        if combination.tolist() == [1]:
            combination[0] = 3  # the best combination now names column 3
            return 0.1, None, None, None
        return 5.0, None, None, None
    return derivative, lambda: log


def changes_kept_combination_later():
    log, kept = [], []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        kept.append(combination)
        if len(kept) == 3:
            kept[0][0] = 2  # the first combination, still the best, moves
        return (0.1 if combination.tolist() == [0] else 5.0), None, None, None

    def report():
        kept_now = [tuple(c.tolist()) for c in kept]
        del kept[:]
        return log, kept_now
    return derivative, report


def changes_row():
    log = []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        x[0] = x[0] / 2.0  # written through to the scaled samples
        return (0.5 if len(combination) == 3 else 9.0), None, None, None
    return derivative, lambda: log


def reshapes_arguments():
    log = []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        combination.shape = (combination.shape[0], 1)
        x.shape = (1, x.shape[0])
        return (0.5 if len(combination) == 2 else 9.0), None, None, None
    return derivative, lambda: log


def returns_its_arguments():
    log = []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        return 9.0, combination, x, combination
    return derivative, lambda: log


def resizes_arguments():
    # A row of the array of all combinations does not own its memory, so it
    # cannot be resized; neither can the row of the scaled samples.
    log = []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        for argument in (combination, x):
            try:
                argument.resize((1,), refcheck=False)
                log.append(("resized", argument.shape))
            except ValueError as error:
                log.append(("refused", str(error)))
        return (0.5 if len(combination) == 2 else 9.0), None, None, None
    return derivative, lambda: log


def watches_earlier_arguments():
    # Every call gets new argument objects: what the previous call got is
    # gone by the next one, since nothing else keeps it.
    log, previous = [], []

    def derivative(v1, v2, w1, w2, x, combination):
        observe(log, x, combination)
        log.append(tuple(reference() is None for reference in previous))
        previous[:] = [weakref.ref(x), weakref.ref(combination)]
        return (0.5 if len(combination) == 3 else 9.0), None, None, None
    return derivative, lambda: log


BEHAVIOURS = [keeps_everything, changes_combination_during_call, changes_kept_combination_later,
              changes_row, reshapes_arguments, returns_its_arguments, resizes_arguments,
              watches_earlier_arguments]


def assert_same_indicators(actual, expected):
    # tc is a clock reading; the other four must agree bit for bit.
    for position in (0, 1, 3, 4):
        assert same(actual[position], expected[position]), (actual, expected)
    assert type(actual[2]) is int


SIDES = ("module", "reference")


def run_side(side, make_derivative, samples, magnitude):
    """One side on its own: its outcome (the result, or the error it raised)
    and what its model functions reported."""
    model = scripted_model(N, SIGMA)
    derivative, report = make_derivative()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if side == "module":
            with rebound(QOVA_RB, QOVA_Fit=zero_fit, QOVA_Derivative=derivative):
                outcome = outcome_of(lambda: QOVA_RB.QOVA_RB(samples.copy(), magnitude, model))
        else:
            outcome = outcome_of(lambda: reference_rb(samples.copy(), magnitude, model,
                                                      zero_fit, derivative))
    return outcome, report()


def run_both(make_derivative, samples, magnitude):
    """Both sides, each run whatever the other did: [(outcome, report)] * 2."""
    return [run_side(side, make_derivative, samples, magnitude) for side in SIDES]


def assert_same_outcome(module_outcome, reference_outcome):
    assert module_outcome[0] == reference_outcome[0], (module_outcome, reference_outcome)
    if module_outcome[0] == "result":
        assert_same_indicators(module_outcome[1], reference_outcome[1])
    else:
        assert module_outcome[1:] == reference_outcome[1:]


@pytest.mark.parametrize("make_derivative", BEHAVIOURS, ids=lambda f: f.__name__)
def test_model_sees_and_decides_as_the_interpreted_search(make_derivative):
    samples, magnitude = batch()
    (module_outcome, module_seen), (reference_outcome, reference_seen) = run_both(
        make_derivative, samples, magnitude)
    assert module_outcome[0] == "result", module_outcome
    assert_same_outcome(module_outcome, reference_outcome)
    assert module_seen == reference_seen


class FloatWithOwnConversion(float):
    def __float__(self):
        return 0.25


INDEX_VALUES = [
    ("python-float", 0.5),
    ("python-int", 0),
    ("numpy-float32", np.float32(0.5)),
    ("numpy-int64", np.int64(0)),
    ("numpy-bool", np.bool_(False)),
    ("zero-d-array", np.array(0.5)),
    ("one-element-array", np.array([0.5])),
    ("none-is-nan", None),
    ("float-subclass", FloatWithOwnConversion(7.0)),
    ("huge-int", 10 ** 400),
    ("string", "0.5"),
    ("text", "low"),
    ("pair", (0.5, 0.5)),
    ("complex", 0.5 + 1j),
]


@pytest.mark.parametrize("value", [v for _, v in INDEX_VALUES], ids=[k for k, _ in INDEX_VALUES])
def test_index_converts_as_item_assignment_does(value):
    samples, magnitude = batch()

    def make_derivative():
        def derivative(v1, v2, w1, w2, x, combination):
            return (value if len(combination) == 1 else 9.0), None, None, None
        return derivative, lambda: None

    (module_outcome, _), (reference_outcome, _) = run_both(make_derivative, samples,
                                                           magnitude)
    assert_same_outcome(module_outcome, reference_outcome)


def test_namespace_with_stand_in_numpy_takes_the_interpreted_search(rebind):
    # A stand-in for np must see the materialised combinations and indices.
    seen = []

    class NumpyStandIn(object):
        def __getattr__(self, name):
            return getattr(np, name)

        def array(self, value):
            seen.append(("array", len(value)))
            return np.array(value)

        def min(self, value):
            seen.append(("min", value.shape))
            return np.min(value)

    samples, magnitude = batch()
    derivative, _ = keeps_everything()
    rebind(np=NumpyStandIn(), QOVA_Fit=zero_fit, QOVA_Derivative=derivative)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        QOVA_RB.QOVA_RB(samples, magnitude, scripted_model(N, SIGMA))
    assert seen[:4] == [("array", 4), ("min", (4,)), ("array", 6), ("min", (6,))]


def renames_best_combination(columns):
    """The best pair is rewritten in place to `columns` before it is marked."""
    def make_derivative():
        def derivative(v1, v2, w1, w2, x, combination):
            if len(combination) == 2 and combination.tolist() == [0, 1]:
                combination[:] = columns
                return 0.1, None, None, None
            return 9.0, None, None, None
        return derivative, lambda: None
    return make_derivative


@pytest.mark.parametrize("columns", [[2, 3], [-1, 0], [-N, -1], [1, 1], [N, 0], [0, -N - 1]],
                         ids=["in-range", "negative", "lowest-negative", "repeated",
                              "past-the-end", "before-the-start"])
def test_marks_what_the_best_combination_names_when_marked(columns):
    samples, magnitude = batch()
    (module_outcome, _), (reference_outcome, _) = run_both(
        renames_best_combination(columns), samples, magnitude)
    assert_same_outcome(module_outcome, reference_outcome)


def magnitude_variants():
    _, magnitude = batch()
    # The first NaN is the maximum wherever it stands; column 0 is where the
    # first isolated variable of every row is.
    nan = np.nan
    with_nan = np.array([[2.0, 0.0, nan, 0.0], [0.0, nan, 2.0, 0.0], [nan, 0.0, 0.0, 2.0],
                         [2.0, 0.0, 0.0, 0.0], [2.0, nan, nan, 5.0]])
    ties = np.where(magnitude > 0, -2.0, 2.0)
    negative_zero = np.full_like(magnitude, -0.0)
    wide = np.hstack([magnitude, magnitude])
    return [
        ("float64", magnitude),
        ("fortran-order", np.asfortranarray(magnitude)),
        ("strided-view", wide[:, ::2]),
        ("reversed-columns", magnitude[:, ::-1]),
        ("big-endian", magnitude.astype(">f8")),
        ("float32", magnitude.astype(np.float32)),
        ("int64", (magnitude * 3).astype(np.int64)),
        ("nan-entries", with_nan),
        ("equal-absolute-values", ties),
        ("negative-zero", negative_zero),
        ("fewer-rows", magnitude[:2]),
        ("more-columns", wide),
        ("one-column", magnitude[:, :1]),
        ("no-columns", magnitude[:, :0]),
        ("one-dimensional", magnitude[0]),
        ("nested-list", magnitude.tolist()),
    ]


MAGNITUDES = magnitude_variants()


@pytest.mark.parametrize("magnitude", [v for _, v in MAGNITUDES], ids=[k for k, _ in MAGNITUDES])
@pytest.mark.parametrize("make_derivative", [keeps_everything, changes_combination_during_call],
                         ids=lambda f: f.__name__)
def test_largest_fault_compares_as_the_interpreted_body(magnitude, make_derivative):
    samples, _ = batch()
    (module_outcome, _), (reference_outcome, _) = run_both(make_derivative, samples,
                                                           magnitude)
    assert_same_outcome(module_outcome, reference_outcome)
