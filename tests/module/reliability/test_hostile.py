"""Hostile input never crashes, hangs or leaks the module.

Whatever the arguments and the model functions do, a call either returns what
the pure-Python rendering returns (fdr, far, dr and rod bit for bit, the same
types) or fails like it: the same exception type, with one QOVA_RB entry at
the line of the statement where the rendering failed.
"""
import os
import subprocess
import sys
import textwrap
import threading
import traceback
import warnings

import numpy as np
import pytest

import QOVA_RB
import reference_body
from doubles import (Clock, Planted, Shaped, identity_fit, scripted_model, table_derivative,
                     zero_fit)
from harness import (FUNCTION_ENTRY, LINEAR_MODEL_DIR, SOURCE_FILE, assert_same_result,
                     rebound, reference_line)
from linear_model import faulty_batch, train_linear_model

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

THOROUGH = bool(os.environ.get("QOVA_THOROUGH"))
EXAMPLES = 1500 if THOROUGH else 60
HOSTILE = settings(max_examples=EXAMPLES, deadline=None, derandomize=not THOROUGH,
                   suppress_health_check=list(HealthCheck), database=None)


def _note(outcome):
    """Tallies outcomes in hypothesis' statistics (--hypothesis-show-statistics)."""
    try:
        hypothesis.event(outcome)
    except Exception:  # outside a hypothesis test
        pass


def _outcome(call):
    try:
        return call(), None
    except BaseException as error:  # KeyboardInterrupt from a model function included
        return None, error


def assert_like_reference(fault_sample, fault_magnitude, model, fit, derivative):
    """The module and the rendering agree on the result or on the failure."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rebound(QOVA_RB, QOVA_Fit=fit, QOVA_Derivative=derivative,
                     time=Clock(1000.0)):
            actual, error = _outcome(
                lambda: QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model))
        expected, expected_error = _outcome(lambda: reference_body.reference_rb(
            fault_sample, fault_magnitude, model, fit, derivative, clock=Clock(1000.0)))
    _note("result" if expected_error is None else "%s at line %s" % (
        type(expected_error).__name__, reference_line(expected_error.__traceback__)))
    if expected_error is None:
        assert error is None, "module raised %r, the rendering returned %r" % (error, expected)
        assert_same_result(actual, expected)
        return
    assert error is not None, "module returned %r, the rendering raised %r" % (
        actual, expected_error)
    assert type(error) is type(expected_error), (error, expected_error)
    entries = [entry for entry in traceback.extract_tb(error.__traceback__)
               if entry.filename == SOURCE_FILE]
    assert len(entries) == 1, entries
    assert entries[0].name == FUNCTION_ENTRY
    assert entries[0].lineno == reference_line(expected_error.__traceback__), (
        entries, expected_error)


# --- building blocks ------------------------------------------------------------

DTYPES = st.sampled_from([np.float64, np.float32, np.int64, np.int8, np.uint8, np.bool_,
                          np.complex128, object])
FLOATS = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 1e308, -1e308, 5e-324, 0.5, -1.0])


def _elements(dtype):
    if dtype is object:
        return FLOATS | st.integers(-3, 3) | st.none()
    if dtype is np.bool_:
        return st.booleans()
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return st.integers(int(info.min), int(info.max))
    if np.issubdtype(dtype, np.complexfloating):
        return st.builds(complex, FLOATS, FLOATS)
    return FLOATS if dtype is np.float64 else st.floats(width=32)


ANY_SHAPE = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3)
# Samples of the model's three variables, so that the call gets past the scaling.
THREE_COLUMNS = st.tuples(st.integers(0, 3), st.just(3))


@st.composite
def arrays(draw, shape=None, shapes=ANY_SHAPE):
    """An array of any dtype; also non-contiguous, Fortran-ordered or read-only."""
    dtype = draw(DTYPES)
    if shape is None:
        shape = draw(shapes)
    if dtype is object:
        values = draw(st.lists(_elements(dtype), min_size=int(np.prod(shape)),
                               max_size=int(np.prod(shape))))
        array = np.empty(int(np.prod(shape)), dtype=object)
        array[:] = values
        array = array.reshape(shape)
    else:
        array = draw(hnp.arrays(dtype, shape, elements=_elements(dtype)))
    layout = draw(st.sampled_from(["plain", "strided", "fortran", "read-only"]))
    if layout == "strided" and array.ndim >= 1:
        doubled = np.repeat(array, 2, axis=array.ndim - 1)
        array = doubled[..., ::2]
    elif layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "read-only":
        array.setflags(write=False)
    return array


def _odd_class(behaviours):
    """A class whose listed operations raise, or return a fixed odd value."""
    namespace = {"__hash__": object.__hash__}
    for name, outcome in behaviours.items():
        if outcome == "raise":
            def method(self, *args, **kwargs):
                raise Planted("odd operation")
        elif outcome == "interrupt":
            def method(self, *args, **kwargs):
                raise KeyboardInterrupt()
        else:
            def method(self, *args, _value=outcome, **kwargs):
                return _value() if callable(_value) else _value
        namespace[name] = method
    return type("Odd", (object,), namespace)


ODD_RESULTS = st.sampled_from(["raise", "interrupt", None, NotImplemented, 0, 1.5,
                               (lambda: np.zeros(2)), (lambda: iter([1])), "text"])
ODD_OPERATIONS = st.sampled_from([
    "__mul__", "__rmul__", "__sub__", "__rsub__", "__truediv__", "__rtruediv__",
    "__gt__", "__lt__", "__le__", "__ge__", "__eq__", "__ne__", "__bool__", "__len__",
    "__index__", "__iter__", "__getitem__", "__setitem__", "__array__", "__float__",
    "__int__", "__abs__", "__round__",
])


@st.composite
def odd_objects(draw):
    behaviours = draw(st.dictionaries(ODD_OPERATIONS, ODD_RESULTS, max_size=4))
    return _odd_class(behaviours)()


def _numbers():
    return (st.integers(-2, 5) | FLOATS | st.builds(complex, st.integers(-2, 2), FLOATS)
            | st.just(True) | st.just(2 ** 70) | st.just(-2 ** 70))


def anything():
    """Values of every kind for any argument or attribute."""
    return st.one_of(arrays(), odd_objects(), _numbers(), st.none(), st.text(max_size=2),
                     st.lists(st.integers(0, 3), max_size=3),
                     st.tuples(st.integers(-1, 3), st.integers(-1, 3)))


def _fits():
    return st.sampled_from([
        zero_fit, identity_fit, lambda *a: None, lambda *a: 0.25, lambda *a: np.zeros(7),
        lambda *a: "text", lambda *a: (v for v in a[0]), lambda *a: a[0][:1],
        lambda *a: a[0].reshape(1, -1), lambda *a: a[0] * np.nan,
    ]) | odd_objects().map(lambda odd: (lambda *a: odd))


def _derivatives():
    def four(first):
        return lambda *a: (first, None, None, None)
    return st.one_of(
        st.sampled_from([
            table_derivative({}, 0.0), table_derivative({(0,): 5.0, (1,): np.nan}, 1.0),
            lambda *a: None, lambda *a: (0.0, 1, 2), lambda *a: (0.0, 1, 2, 3, 4),
            lambda *a: iter([0.0, 1, 2, 3]), lambda *a: [0.0, 1, 2, 3],
            lambda *a: (v for v in (0.0, 1, 2)), lambda *a: (np.zeros(2), 1, 2, 3),
            lambda *a: ("text", 1, 2, 3),
        ]),
        _numbers().map(four), odd_objects().map(four),
        odd_objects().map(lambda odd: (lambda *a: odd)))


def _models(n):
    return st.builds(
        scripted_model, st.just(n),
        st.one_of(FLOATS, st.sampled_from([0.0, 0.1, 1.0])),
    )


# --- arguments of every type and shape --------------------------------------------

def _argument(data):
    """Mostly arrays of the model's width, then arrays of any shape, then anything."""
    kind = data.draw(st.sampled_from(["three-columns", "three-columns", "any-shape", "other"]))
    if kind == "three-columns":
        return data.draw(arrays(shapes=THREE_COLUMNS))
    if kind == "any-shape":
        return data.draw(arrays())
    return data.draw(anything())


@HOSTILE
@given(data=st.data())
def test_arguments_of_every_kind(data):
    assert_like_reference(_argument(data), _argument(data), scripted_model(3, 0.1),
                          data.draw(_fits()), data.draw(_derivatives()))


@HOSTILE
@given(data=st.data(), m=st.integers(0, 3), n=st.integers(1, 3))
def test_well_shaped_arrays_of_every_dtype_and_layout(data, m, n):
    """Matching shapes, so that the evaluation runs to the end or deep into it."""
    fault_sample = data.draw(arrays(shape=(m, n)))
    fault_magnitude = data.draw(arrays(shape=(m, n)))
    model = scripted_model(n, data.draw(st.one_of(FLOATS, st.sampled_from([0.1, 1.0]))))
    if data.draw(st.booleans()):
        model.maxdata = data.draw(arrays(shape=(n,)))
        model.mindata = data.draw(arrays(shape=(n,)))
    assert_like_reference(fault_sample, fault_magnitude, model, data.draw(_fits()),
                          data.draw(_derivatives()))


@HOSTILE
@given(data=st.data())
def test_odd_shapes_limits_and_ranges(data):
    """Odd objects where the body expects dimensions, a limit or a range."""
    n = 2
    shape = data.draw(st.one_of(
        st.tuples(st.just(2), st.just(n)),
        st.tuples(odd_objects(), st.just(n)), st.tuples(st.just(2), odd_objects()),
        st.lists(st.integers(-1, 3), max_size=3), odd_objects(), st.none(),
        st.tuples(st.just(2 ** 70), st.just(n)), st.tuples(st.just(2), st.just(2 ** 70))))
    model = scripted_model(n, data.draw(st.one_of(st.just(0.1), odd_objects(), anything())))
    if data.draw(st.booleans()):
        setattr(model, data.draw(st.sampled_from(["maxdata", "mindata"])),
                data.draw(anything()))
    sample = Shaped(shape, np.full((2, n), 0.5))
    assert_like_reference(sample, np.eye(2, n), model, zero_fit, data.draw(_derivatives()))


@HOSTILE
@given(m=st.integers(0, 4), n=st.integers(1, 4), seed=st.integers(0, 2 ** 16),
       scale=st.sampled_from([1.0, 1e-300, 1e300, -1.0]))
def test_linear_model_with_extreme_values(m, n, seed, scale):
    model = train_linear_model(n, seed=seed % 50)
    fault_sample, fault_magnitude = faulty_batch(model, m, seed=seed)
    assert_like_reference(fault_sample * scale, fault_magnitude, model,
                          QOVA_RB.QOVA_Fit, QOVA_RB.QOVA_Derivative)


class RaisingModel(object):
    """A model whose attribute reads raise, or are interrupted."""

    def __init__(self, failing, error):
        self._model = scripted_model(3, 0.1)
        self._failing = failing
        self._error = error

    def __getattr__(self, name):
        if name == self._failing:
            raise self._error()
        return getattr(self._model, name)


@pytest.mark.parametrize("error", [Planted, KeyboardInterrupt, AttributeError])
@pytest.mark.parametrize("failing", ["v1", "sigma", "maxdata", "mindata"])
def test_attribute_read_that_raises(failing, error):
    assert_like_reference(np.full((2, 3), 0.5), np.eye(2, 3), RaisingModel(failing, error),
                          zero_fit, table_derivative({}, 0.0))


@pytest.mark.parametrize("where", ["fit", "derivative"])
def test_keyboard_interrupt_from_a_model_function(where):
    def interrupt(*args):
        raise KeyboardInterrupt()
    fit = interrupt if where == "fit" else zero_fit
    derivative = interrupt if where == "derivative" else table_derivative({}, 0.0)
    assert_like_reference(np.full((2, 3), 0.5), np.eye(2, 3), scripted_model(3, 0.1),
                          fit, derivative)


# --- re-entrancy and threads -------------------------------------------------------

def test_model_function_that_calls_the_module_again():
    """A nested call inside QOVA_Fit returns its own result and leaves the outer
    call's state alone."""
    model = train_linear_model(3, seed=11)
    outer_sample, outer_magnitude = faulty_batch(model, 4, seed=11)
    inner_sample, inner_magnitude = faulty_batch(model, 2, seed=12)
    fit, derivative = QOVA_RB.QOVA_Fit, QOVA_RB.QOVA_Derivative
    inner_results = []
    depth = []

    def reentrant_fit(*args):
        if not depth:  # the nested call reconstructs plainly
            depth.append(1)
            try:
                inner_results.append(QOVA_RB.QOVA_RB(inner_sample, inner_magnitude, model))
            finally:
                depth.pop()
        return fit(*args)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rebound(QOVA_RB, QOVA_Fit=reentrant_fit, time=Clock(1000.0)):
            outer = QOVA_RB.QOVA_RB(outer_sample, outer_magnitude, model)
        clock = Clock(1000.0)
        expected_outer = reference_body.reference_rb(
            outer_sample, outer_magnitude, model, fit, derivative, clock=clock)
        expected_inner = reference_body.reference_rb(
            inner_sample, inner_magnitude, model, fit, derivative, clock=clock)
    assert_same_result(outer, expected_outer)
    assert len(inner_results) == 4
    for inner in inner_results:
        assert_same_result(inner, expected_inner)


def test_nested_failure_carries_one_entry_per_call():
    """An inner call that fails shows its own entry, after the outer's entry and
    the model function's frame."""
    def reentrant_fit(*args):
        return QOVA_RB.QOVA_RB(np.zeros(3), None, None)

    with rebound(QOVA_RB, QOVA_Fit=reentrant_fit):
        with pytest.raises(ValueError) as excinfo:
            QOVA_RB.QOVA_RB(np.full((2, 3), 0.5), np.eye(2, 3), scripted_model(3, 0.1))
    entries = [(e.filename, e.name, e.lineno) for e in traceback.extract_tb(excinfo.tb)]
    ours = [entry for entry in entries if entry[0] == SOURCE_FILE]
    assert ours == [(SOURCE_FILE, FUNCTION_ENTRY, 35), (SOURCE_FILE, FUNCTION_ENTRY, 15)]
    first = entries.index(ours[0])
    assert entries[first + 1][1] == "reentrant_fit"


def test_inner_failure_caught_by_the_model_function():
    """A failure that the model function swallows leaves no exception behind."""
    model = train_linear_model(2, seed=13)
    sample, magnitude = faulty_batch(model, 3, seed=13)
    fit = QOVA_RB.QOVA_Fit

    def swallowing_fit(*args):
        try:
            QOVA_RB.QOVA_RB(None, None, None)
        except AttributeError:
            pass
        return fit(*args)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rebound(QOVA_RB, QOVA_Fit=swallowing_fit, time=Clock(1000.0)):
            actual = QOVA_RB.QOVA_RB(sample, magnitude, model)
        expected = reference_body.reference_rb(sample, magnitude, model, fit,
                                               QOVA_RB.QOVA_Derivative,
                                               clock=Clock(1000.0))
    assert_same_result(actual, expected)


def test_unbounded_recursion_through_a_model_function_ends_in_recursion_error():
    """In a subprocess: were the C stack to overflow first, only that process dies."""
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import numpy as np
        import QOVA_RB

        class Model(object):
            v1 = v2 = w1 = w2 = None
            sigma = 0.1
            maxdata = np.ones(2)
            mindata = -np.ones(2)

        def QOVA_Fit(x, *rest):
            return QOVA_RB.QOVA_RB(np.full((1, 2), 0.5), np.eye(1, 2), Model())

        QOVA_RB.QOVA_Fit = QOVA_Fit
        try:
            QOVA_RB.QOVA_RB(np.full((1, 2), 0.5), np.eye(1, 2), Model())
        except RecursionError as error:
            print("RecursionError", error)
    """ % LINEAR_MODEL_DIR)
    completed = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.startswith("RecursionError"), completed.stdout
    assert "while calling a Python object" in completed.stdout \
        or "maximum recursion depth" in completed.stdout


THREADS = 6
ROUNDS = 15


def test_threads_calling_at_once():
    """Threads share the module's constants and nothing else: every call of every
    thread gives its own batch's result."""
    model = train_linear_model(3, seed=21)
    batches = [faulty_batch(model, 3 + k % 3, seed=30 + k) for k in range(THREADS)]
    fit, derivative = QOVA_RB.QOVA_Fit, QOVA_RB.QOVA_Derivative
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = [reference_body.reference_rb(sample, magnitude, model, fit, derivative,
                                                clock=Clock(1000.0))
                    for sample, magnitude in batches]
    failures = []
    start = threading.Barrier(THREADS)

    def worker(k):
        sample, magnitude = batches[k]
        try:
            start.wait()
            for round_number in range(ROUNDS):
                if round_number % 5 == 4:
                    # Failures in the middle of the others' successes.
                    try:
                        QOVA_RB.QOVA_RB(np.zeros(3), magnitude, model)
                    except ValueError:
                        pass
                    else:
                        failures.append((k, "no failure"))
                    continue
                actual = QOVA_RB.QOVA_RB(sample, magnitude, model)
                try:
                    assert_same_result(actual, expected[k])
                except AssertionError as error:
                    failures.append((k, str(error)))
        except BaseException as error:  # reported below, not lost in the thread
            failures.append((k, repr(error)))

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with rebound(QOVA_RB, time=Clock(1000.0)):
                threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(120)
    finally:
        sys.setswitchinterval(switch)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert not failures, failures
