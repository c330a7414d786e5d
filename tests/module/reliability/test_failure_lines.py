"""Every statement that can fail, made to fail from Python.

CASES is the one table: each row names a source line, the input that makes
the statement on that line fail, and the exception it must end in. The test
checks the exception and that the traceback holds exactly one QOVA_RB entry,
at that line. The lines that can fail are those the reference body marks,
and the definition's, less CANNOT_FAIL; test_every_failing_line_has_a_case
shows a line without a row.
"""
import itertools
import os
import time
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import (Clock, Combinations, Dimension, FailingIterable, GeneratedShape,
                     Incomparable, NoFloatSubtraction, Opaque, Planted, RaiseOnRead, Shaped,
                     StandIn, UndoubledLimit, arming_numpy, identity_fit, raiser,
                     scripted_model, table_derivative, zero_fit)
from harness import (DEFINITION_LINE, DELETE, MODULE_NAMES, assert_entry, call_from_c,
                     marked_lines, rebound)
from linear_model import faulty_batch, train_linear_model

# Marked lines whose statement no input can make fail, and why.
CANNOT_FAIL = {
    22: "detected = 0 binds a constant",
    23: "rod_n = 0 binds a constant",
    41: "vnum = 1 binds a constant",
    # `detected += 1`, `vc_id += 1` and `rod_n += 1`: the counters are machine
    # integers bounded by the number of samples or combinations.
    42: "detected is a C counter",
    48: "vc_id = 0 binds a constant",
    54: "vc_id is a C counter",
    59: "break leaves the loop",
    # `vnum += 1`: vnum is a Python int from 1 to n, and n has been compared
    # with it successfully just before, so the addition is int + int.
    61: "vnum is a small int",
    66: "rod_n is a C counter",
    76: "returns the five indicators already made",
}

# The definition (argument binding) and every statement of the body that
# calls, compares, converts or looks up.
FAILING_LINES = tuple(sorted((marked_lines() | {DEFINITION_LINE}) - set(CANNOT_FAIL)))

N = 3
HALF_ROWS = np.full((2, N), 0.5)
MAGNITUDE = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 2.0]])
ALL_ACCEPTED = table_derivative({}, 0.0)


def model(**changes):
    """A model whose range leaves [-1, 1] as it is; DELETE removes an attribute."""
    return scripted_model(N, changes.pop("sigma", 0.1), **changes)


class Call(object):
    """One call of QOVA_RB: its arguments, the module names rebound for it,
    and the stand-ins to reset before it, so that it can be repeated."""

    def __init__(self, args, kwargs=None, names=None, resets=(), warning_errors=False,
                 via_c=False):
        self.args = args
        self.kwargs = kwargs
        self.names = dict(names or {})
        self.resets = resets
        self.warning_errors = warning_errors
        self.via_c = via_c

    def watched(self):
        """The objects whose reference counts a call must leave unchanged."""
        objects = list(self.args) + list((self.kwargs or {}).values())
        objects += [value for value in self.names.values() if value is not DELETE]
        return objects

    def __call__(self):
        for stand_in in self.resets:
            stand_in.reset()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if self.warning_errors:
                warnings.filterwarnings("error", message="no sample was detected")
            # Every looked-up name is put back afterwards, also those that a
            # model function removed during the call.
            names = dict((name, vars(QOVA_RB).get(name, DELETE)) for name in MODULE_NAMES)
            names.update(self.names)
            with rebound(QOVA_RB, **names):
                if self.via_c:
                    return call_from_c()(QOVA_RB.QOVA_RB, self.args, self.kwargs)
                if self.kwargs is None:
                    return QOVA_RB.QOVA_RB(*self.args)
                return QOVA_RB.QOVA_RB(*self.args, **self.kwargs)


class Case(object):
    """`message`: the whole message, or None; `contains`: a part of it.
    `exact`: the exception's own type, not a subclass; `callee`: the file of
    the model function whose frame follows the module's entry."""

    def __init__(self, line, name, exception, message, make, contains=None, exact=False,
                 callee=None):
        self.line = line
        self.name = name
        self.exception = exception
        self.message = message
        self.make = make
        self.contains = contains
        self.exact = exact
        self.callee = callee

    def __repr__(self):
        return "%d-%s" % (self.line, self.name)


def flagging(*args, **names):
    """Every sample is flagged and every first combination is accepted."""
    base = dict(QOVA_Fit=zero_fit, QOVA_Derivative=ALL_ACCEPTED)
    base.update(names)
    return base


def numpy_with(**overrides):
    return StandIn(np, **overrides)


def plain(*args, **names):
    return lambda: Call(args, names=names)


def _line_34():
    m = Dimension(2)
    return Call((Shaped((m, N), HALF_ROWS), MAGNITUDE, model()),
                names=flagging(np=arming_numpy(m)), resets=(m,))


def _line_67(later):
    def make():
        clock = Clock(later=later)
        return Call((HALF_ROWS, MAGNITUDE, model()),
                    names=dict(time=clock, QOVA_Fit=identity_fit), resets=(clock,))
    return make


def _fit_that_deletes(name):
    """A QOVA_Fit that removes a module-level name: the next use must miss it."""
    def QOVA_Fit(x, *rest):
        vars(QOVA_RB).pop(name, None)
        return x.copy()
    return QOVA_Fit


def _broken_linear_model():
    """A trained linear model whose loadings lack a row, and a batch for it:
    its own functions fail inside their modules."""
    trained = train_linear_model(3, seed=4)
    fault_sample, fault_magnitude = faulty_batch(trained, 3, seed=4)
    trained.v1 = trained.v1[:2]
    return fault_sample, fault_magnitude, trained


def _in_the_fit_module():
    return Call(_broken_linear_model())


def _in_the_derivative_module():
    fault_sample, fault_magnitude, trained = _broken_linear_model()
    trained.sigma = 0.0
    return Call((fault_sample, fault_magnitude, trained), names=dict(QOVA_Fit=zero_fit))


def _derivative_gives(result):
    """Every flagged sample's derivative returns `result`, an iterator made anew."""
    make = result if callable(result) else (lambda: result)
    return plain(HALF_ROWS, MAGNITUDE, model(), **flagging(
        QOVA_Derivative=lambda *args: make()))


A, B, C = object(), object(), object()
M1 = "QOVA_RB() takes exactly 3 positional arguments (%d given)"
NOT_DEFINED = "name '%s' is not defined"
NEED = "need more than %d value%s to unpack"
TOO_MANY = "too many values to unpack (expected %d)"


CASES = [
    # --- binding
    Case(8, "too-few", TypeError, M1 % 2, lambda: Call((A, B))),
    Case(8, "missing-keyword", TypeError, M1 % 1, lambda: Call((A,), {"scale": 1})),
    Case(8, "unexpected-keyword", TypeError,
         "QOVA_RB() got an unexpected keyword argument 'scale'",
         lambda: Call((A, B, C), {"scale": 1})),
    Case(8, "multiple-values", TypeError,
         "QOVA_RB() got multiple values for keyword argument 'model'",
         lambda: Call((A, B, C), {"model": C})),
    Case(8, "non-string-key", TypeError, "QOVA_RB() keywords must be strings",
         lambda: Call((A, B, C), {1: 2}, via_c=True)),
    # --- inputs and scaling
    Case(15, "one-dimensional", ValueError, NEED % (1, ""),
         plain(np.zeros(3), MAGNITUDE, model()), exact=True),
    Case(15, "three-dimensional", ValueError, TOO_MANY % 2,
         plain(np.zeros((2, 3, 1)), MAGNITUDE, model()), exact=True),
    Case(15, "zero-dimensional", ValueError, NEED % (0, "s"),
         plain(np.float64(1.0), MAGNITUDE, model()), exact=True),
    Case(15, "shape-list-of-one", ValueError, NEED % (1, ""),
         plain(Shaped([2]), MAGNITUDE, model()), exact=True),
    Case(15, "shape-tuple-of-four", ValueError, TOO_MANY % 2,
         plain(Shaped((2, 3, 4, 5)), MAGNITUDE, model()), exact=True),
    Case(15, "shape-generator-of-one", ValueError, NEED % (1, ""),
         plain(GeneratedShape((2,)), MAGNITUDE, model()), exact=True),
    Case(15, "shape-generator-of-none", ValueError, NEED % (0, "s"),
         plain(GeneratedShape(()), MAGNITUDE, model()), exact=True),
    Case(15, "shape-generator-of-three", ValueError, TOO_MANY % 2,
         plain(GeneratedShape((2, 3, 4)), MAGNITUDE, model()), exact=True),
    Case(15, "shape-generator-raises", KeyError, "'shape is gone'",
         plain(GeneratedShape((3,), KeyError, "shape is gone"), MAGNITUDE, model()),
         exact=True),
    Case(15, "shape-not-iterable", TypeError, None,
         plain(Shaped(7), MAGNITUDE, model()), exact=True),
    Case(15, "no-shape", AttributeError, None, plain(None, MAGNITUDE, model()), exact=True),
    Case(15, "shape-iteration-raises", Planted, "shape",
         lambda: Call((Shaped(FailingIterable(Planted, "shape", 2), HALF_ROWS), MAGNITUDE,
                       model()))),
    Case(16, "no-v1", AttributeError, None, plain(HALF_ROWS, MAGNITUDE, model(v1=DELETE)),
         contains="v1"),
    Case(17, "no-v2", AttributeError, None, plain(HALF_ROWS, MAGNITUDE, model(v2=DELETE)),
         contains="v2"),
    Case(18, "no-w1", AttributeError, None, plain(HALF_ROWS, MAGNITUDE, model(w1=DELETE)),
         contains="w1"),
    Case(19, "no-w2", AttributeError, None, plain(HALF_ROWS, MAGNITUDE, model(w2=DELETE)),
         contains="w2"),
    Case(20, "no-sigma", AttributeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(sigma=DELETE)), contains="sigma"),
    Case(21, "np-missing", NameError, NOT_DEFINED % "np",
         plain(HALF_ROWS, MAGNITUDE, model(), np=DELETE)),
    Case(21, "negative-rows", ValueError, None,
         lambda: Call((Shaped((-1, N), HALF_ROWS), MAGNITUDE, model()))),
    Case(24, "range-does-not-broadcast", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(maxdata=np.ones(N + 1)))),
    Case(24, "minimum-does-not-broadcast", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(mindata=np.ones(N + 1)))),
    Case(24, "no-maxdata", AttributeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(maxdata=DELETE)), contains="maxdata"),
    Case(24, "no-mindata", AttributeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(mindata=DELETE)), contains="mindata"),
    Case(24, "samples-without-arithmetic", TypeError, None,
         plain(Shaped((2, N)), MAGNITUDE, model())),
    Case(24, "shape-generator-of-two", TypeError, None,
         plain(GeneratedShape((2, N)), MAGNITUDE, model())),
    # --- detection pass
    Case(29, "time-missing", NameError, NOT_DEFINED % "time",
         plain(HALF_ROWS, MAGNITUDE, model(), time=DELETE)),
    Case(29, "clock-read-raises", Planted, "clock",
         plain(HALF_ROWS, MAGNITUDE, model(),
               time=StandIn(time, time=RaiseOnRead(Planted, "clock")))),
    Case(30, "zeros-of-m-raises", Planted, "zeros",
         plain(HALF_ROWS, MAGNITUDE, model(), np=StandIn(np, zeros=lambda shape: (
             np.zeros(shape) if isinstance(shape, tuple) else raiser(Planted, "zeros")())))),
    Case(34, "range-of-m-raises", Planted, "dimension disarmed", _line_34),
    Case(35, "fit-raises", Planted, "fit",
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=raiser(Planted, "fit"))),
    Case(35, "fit-raises-in-its-module", ValueError, None, _in_the_fit_module,
         callee="QOVA_Fit.py"),
    Case(35, "fit-missing", NameError, NOT_DEFINED % "QOVA_Fit",
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=DELETE)),
    Case(35, "fit-not-callable", TypeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=42)),
    Case(35, "fit-interrupted", KeyboardInterrupt, "",
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=raiser(KeyboardInterrupt))),
    Case(37, "output-does-not-broadcast", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=lambda *args: np.zeros(N + 1))),
    Case(37, "output-of-two-rows", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=lambda *args: np.zeros((2, 2)))),
    Case(37, "output-three-dimensional", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=lambda *args: np.zeros((3, 1, 2)))),
    Case(37, "np-deleted-by-the-fit", NameError, NOT_DEFINED % "np",
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=_fit_that_deletes("np"))),
    Case(40, "sigma-of-two-values", ValueError, None,
         plain(HALF_ROWS, MAGNITUDE, model(sigma=np.array([0.1, 0.2])), **flagging())),
    Case(40, "sigma-not-comparable", TypeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(sigma="limit"), **flagging())),
    Case(44, "n-not-comparable", Planted, "cannot compare",
         lambda: Call((Shaped((2, Incomparable(N)), HALF_ROWS), MAGNITUDE, model()),
                      names=flagging())),
    # --- isolation search
    Case(45, "itertools-missing", NameError, NOT_DEFINED % "itertools",
         plain(HALF_ROWS, MAGNITUDE, model(), itertools=DELETE, **flagging())),
    Case(45, "combinations-raises", Planted, "combinations",
         plain(HALF_ROWS, MAGNITUDE, model(), **flagging(
             itertools=StandIn(itertools, combinations=raiser(Planted, "combinations"))))),
    Case(46, "array-raises", Planted, "array",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(array=raiser(Planted, "array"))))),
    Case(46, "combinations-iteration-raises", Planted, "iteration",
         plain(HALF_ROWS, MAGNITUDE, model(), **flagging(itertools=StandIn(
             itertools, combinations=lambda *args: iter(FailingIterable()))))),
    Case(47, "combinations-without-shape", AttributeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), **flagging(np=numpy_with(array=list)))),
    Case(49, "combinations-not-iterable", Planted, "combinations cannot be iterated",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(array=lambda rows: Combinations())))),
    Case(52, "derivative-raises-in-its-module", ValueError, None, _in_the_derivative_module,
         callee="QOVA_Derivative.py"),
    Case(52, "derivative-gives-three", ValueError, NEED % (3, "s"),
         _derivative_gives((0.0, 1, 2))),
    Case(52, "derivative-gives-five", ValueError, TOO_MANY % 4,
         _derivative_gives((0.0, 1, 2, 3, 4))),
    Case(52, "derivative-gives-list-of-one", ValueError, NEED % (1, ""),
         _derivative_gives([0.0])),
    Case(52, "derivative-gives-empty-list", ValueError, NEED % (0, "s"),
         _derivative_gives([])),
    Case(52, "derivative-gives-iterator-of-three", ValueError, NEED % (3, "s"),
         _derivative_gives(lambda: iter([0.0, 1, 2]))),
    Case(52, "derivative-gives-iterator-of-five", ValueError, TOO_MANY % 4,
         _derivative_gives(lambda: iter([0.0, 1, 2, 3, 4]))),
    Case(52, "derivative-gives-none", TypeError, None, _derivative_gives(None)),
    Case(52, "derivative-gives-a-float", TypeError, None, _derivative_gives(0.0)),
    Case(52, "derivative-generator-raises", Planted, "late",
         plain(HALF_ROWS, MAGNITUDE, model(), **flagging(
             QOVA_Derivative=lambda *args: FailingIterable(Planted, "late", 0.0, 1)))),
    Case(52, "derivative-missing", NameError, NOT_DEFINED % "QOVA_Derivative",
         plain(HALF_ROWS, MAGNITUDE, model(), **flagging(QOVA_Derivative=DELETE))),
    Case(52, "index-not-a-number", ValueError, None, _derivative_gives(("many", 1, 2, 3))),
    Case(52, "index-an-array", (ValueError, TypeError), None,
         _derivative_gives((np.zeros(2), 1, 2, 3))),
    Case(55, "min-raises", Planted, "min",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(min=raiser(Planted, "min"))))),
    Case(55, "argmin-raises", Planted, "argmin",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(argmin=raiser(Planted, "argmin"))))),
    Case(56, "best-position-not-an-index", IndexError, None,
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(argmin=lambda values: "first")))),
    Case(57, "limit-cannot-be-doubled", Planted, "doubled",
         lambda: Call((HALF_ROWS, MAGNITUDE, model(sigma=UndoubledLimit(0.1))),
                      names=flagging())),
    Case(58, "combination-outside-the-row", IndexError, None,
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(array=lambda rows: np.array(rows) + 10)))),
    Case(63, "argmax-raises", Planted, "argmax",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(argmax=raiser(Planted, "argmax"))))),
    Case(64, "abs-raises", Planted, "abs",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(abs=raiser(Planted, "abs"))))),
    Case(64, "magnitude-one-dimensional", IndexError, None,
         plain(HALF_ROWS, np.ones(N), model(), **flagging())),
    Case(65, "positions-not-comparable", Planted, "cannot compare",
         plain(HALF_ROWS, MAGNITUDE, model(),
               **flagging(np=numpy_with(argmax=lambda values: Incomparable(0))))),
    # --- indicators
    Case(67, "clock-raises-second-time", Planted, "clock stopped",
         _line_67(raiser(Planted, "clock stopped"))),
    Case(67, "time-deleted-during-the-pass", NameError, NOT_DEFINED % "time",
         plain(HALF_ROWS, MAGNITUDE, model(), QOVA_Fit=_fit_that_deletes("time"))),
    Case(68, "readings-cannot-be-subtracted", TypeError, None,
         plain(HALF_ROWS, MAGNITUDE, model(), time=Clock(Opaque()),
               QOVA_Fit=identity_fit)),
    Case(69, "magnitude-not-comparable", TypeError, None,
         plain(HALF_ROWS, None, model(), QOVA_Fit=identity_fit)),
    Case(70, "magnitude-of-other-shape", ValueError, None,
         plain(HALF_ROWS, np.ones((2, N + 1)), model(), QOVA_Fit=identity_fit)),
    Case(71, "true-faults-refuse-floats", Planted, "no float subtraction",
         plain(HALF_ROWS, MAGNITUDE.view(NoFloatSubtraction), model(),
               QOVA_Fit=identity_fit)),
    Case(72, "magnitude-one-dimensional", ValueError, None,
         plain(HALF_ROWS, np.ones(N), model(), QOVA_Fit=identity_fit)),
    Case(73, "no-detection-warning-as-error", RuntimeWarning,
         "no sample was detected: rod is undefined",
         lambda: Call((HALF_ROWS, MAGNITUDE, model()), names=dict(QOVA_Fit=identity_fit),
                      warning_errors=True)),
]


def run_case(case):
    """Makes the call of a case and returns what pytest.raises caught."""
    call = case.make()
    with pytest.raises(case.exception) as excinfo:
        call()
    return excinfo


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_failure_at_its_line(case):
    excinfo = run_case(case)
    # NumPy raises subclasses of the built-in exceptions (AxisError, UFuncTypeError).
    assert isinstance(excinfo.value, case.exception)
    if case.exact:
        assert type(excinfo.value) is case.exception
    if case.message is not None:
        assert str(excinfo.value) == case.message
    if case.contains is not None:
        assert case.contains in str(excinfo.value)
    assert_entry(excinfo, case.line, case.callee)


def test_every_failing_line_has_a_case():
    marked = marked_lines() | {DEFINITION_LINE}
    assert set(CANNOT_FAIL) <= marked, sorted(set(CANNOT_FAIL) - marked)
    covered = set(case.line for case in CASES)
    assert covered <= marked, "cases of unmarked lines: %s" % sorted(covered - marked)
    assert not covered & set(CANNOT_FAIL), sorted(covered & set(CANNOT_FAIL))
    uncovered = set(FAILING_LINES) - covered
    assert not uncovered, "lines without a failing case: %s" % sorted(uncovered)


def test_repeated_failure_reuses_nothing_of_the_last():
    """Each failure carries its own single entry, however many came before."""
    for case in CASES[:3] + CASES[-3:]:
        for _ in range(3):
            assert_entry(run_case(case), case.line)


# --- what the failing cases leave room for -------------------------------------------

def quiet_call(*args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return QOVA_RB.QOVA_RB(*args)


def test_tuple_subclass_shape_unpacks(rebind):
    class Tuple(tuple):
        pass

    class Matrix(np.ndarray):
        @property
        def shape(self):
            return Tuple(super().shape)

    rebind(QOVA_Fit=identity_fit)
    sample = np.full((2, N), 0.5).view(Matrix)
    result = quiet_call(sample, MAGNITUDE, scripted_model(N, float("inf")))
    assert result[3] == 0.0


class RecordingModel:
    """Logs every attribute read, in order."""

    def __init__(self, model, missing=None):
        object.__setattr__(self, "_model", model)
        object.__setattr__(self, "_missing", missing)
        object.__setattr__(self, "reads", [])

    def __getattribute__(self, name):
        if name in ("reads", "_model", "_missing", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        self.reads.append(name)
        if name == self._missing:
            raise AttributeError(name)
        return getattr(self._model, name)


def test_model_attributes_read_once_in_order(rebind):
    rebind(**flagging())
    recording = RecordingModel(scripted_model(N, 0.1))
    QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, recording)
    assert recording.reads == ["v1", "v2", "w1", "w2", "sigma",
                               "maxdata", "mindata", "maxdata", "mindata"]


def test_attributes_before_a_missing_one_are_read():
    recording = RecordingModel(scripted_model(N, 1.0), missing="sigma")
    with pytest.raises(AttributeError) as excinfo:
        QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, recording)
    assert_entry(excinfo, 20)
    assert recording.reads == ["v1", "v2", "w1", "w2", "sigma"]


def test_equal_range_gives_non_finite_scaling_without_error(rebind):
    rows = []
    rebind(QOVA_Fit=lambda x, *rest: rows.append(x.copy()) or x)
    equal_range = scripted_model(2, float("inf"), maxdata=np.array([1.0, 2.0]),
                                 mindata=np.array([-1.0, 2.0]))
    quiet_call(np.array([[0.5, 3.0], [0.5, 2.0]]), np.ones((2, 2)), equal_range)
    assert rows[0][0] == 0.5 and np.isposinf(rows[0][1])
    assert np.isnan(rows[1][1])


def test_exception_of_a_rebound_fit_passes_unchanged(rebind):
    """The very object raised, not a copy or a wrapper, with the fit's frame last."""
    error = LookupError("no reconstruction")

    def QOVA_Fit(*args):
        raise error

    rebind(QOVA_Fit=QOVA_Fit)
    with pytest.raises(LookupError) as excinfo:
        QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(N, 1.0))
    assert excinfo.value is error
    assert_entry(excinfo, 35, callee=os.path.basename(__file__))


def test_unpacking_stops_at_the_fifth_item(rebind):
    """The iterator is asked for one item beyond four, never more."""
    pulled = []

    def endless():
        while True:
            pulled.append(1)
            yield 0.0

    rebind(**flagging(QOVA_Derivative=lambda *args: endless()))
    with pytest.raises(ValueError) as excinfo:
        QOVA_RB.QOVA_RB(HALF_ROWS, MAGNITUDE, scripted_model(N, 0.1))
    assert str(excinfo.value) == TOO_MANY % 4
    assert_entry(excinfo, 52)
    assert len(pulled) == 5
