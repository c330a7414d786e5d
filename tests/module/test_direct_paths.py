"""The statements the module computes directly cannot be told apart from
the statements as written: with NumPy's or itertools' functions replaced or
removed, `np` rebound while a size is searched, stand-ins handing back odd
objects, or an unusual order of failures, the module and the pure-Python
rendering run separately and must give the same indicators (bit for bit, tc
aside) or the same error at the same line."""
import functools
import itertools
import operator
import signal
import traceback
import warnings

import numpy as np
import pytest

import QOVA_RB
import reference_body
from doubles import NoFloatSubtraction, Planted, StandIn, scripted_model, table_derivative
from harness import DELETE, SOURCE_FILE, rebound, reference_line, same

N = 4
SIGMA = 1.0
SIDES = ("module", "reference")


def batch():
    rng = np.random.RandomState(11)
    samples = rng.uniform(0.6, 1.0, size=(4, N))  # every row's error exceeds SIGMA
    magnitude = np.zeros((4, N))
    # The pair (1, 2) is accepted for every row: rod 50 as written.
    magnitude[np.arange(4), [1, 1, 2, 0]] = 2.0
    return samples, magnitude


def zero_output(x, v1, v2, w1, w2):
    """The reconstruction zero, made without np.zeros, which cases replace."""
    return x * 0.0


def pairs_accepted(v1, v2, w1, w2, x, combination):
    """Singles rejected, the pair (1, 2) accepted, every other pair rejected."""
    if len(combination) == 2 and combination.tolist() == [1, 2]:
        return 0.5, None, None, None
    return 9.0 + float(np.sum(combination)), None, None, None


def module_line(tb):
    lines = [e.lineno for e in traceback.extract_tb(tb) if e.filename == SOURCE_FILE]
    return lines[-1] if lines else None


def run_side(side, case):
    """One side on its own: ("result", indicators) or ("error", type, message, line)."""
    target = QOVA_RB if side == "module" else reference_body
    samples, magnitude, names, attributes = case(target)
    fit = names.pop("QOVA_Fit", zero_output)
    derivative = names.pop("QOVA_Derivative", pairs_accepted)
    model = scripted_model(N, SIGMA)
    with warnings.catch_warnings(), rebound(np, **attributes.get(np, {})), \
            rebound(itertools, **attributes.get(itertools, {})):
        warnings.simplefilter("ignore")
        try:
            if side == "module":
                with rebound(QOVA_RB, QOVA_Fit=fit, QOVA_Derivative=derivative, **names):
                    return ("result", QOVA_RB.QOVA_RB(samples, magnitude, model))
            with rebound(reference_body, **names):
                return ("result", reference_body.reference_rb(samples, magnitude, model,
                                                              fit, derivative))
        except Exception as error:  # compared by type, message and line
            line = module_line(error.__traceback__) if side == "module" else \
                reference_line(error.__traceback__)
            return ("error", type(error), str(error), line)


def assert_same_outcome(case):
    module_outcome, reference_outcome = [run_side(side, case) for side in SIDES]
    assert module_outcome[0] == reference_outcome[0], (module_outcome, reference_outcome)
    if module_outcome[0] == "result":
        for position in (0, 1, 3, 4):
            assert same(module_outcome[1][position], reference_outcome[1][position]), (
                module_outcome, reference_outcome)
    else:
        assert module_outcome[1:] == reference_outcome[1:]


def plain(names=None, attributes=None):
    def case(target):
        samples, magnitude = batch()
        return samples, magnitude, dict(names or {}), dict(attributes or {})
    return case


# --- NumPy's and itertools' own functions replaced or removed

# The originals, for replacements that call them while they are replaced.
real_sum, real_min, real_argmin, real_abs, real_zeros, real_array = (
    np.sum, np.min, np.argmin, np.abs, np.zeros, np.array)
real_combinations = itertools.combinations

def _shifted_argmin(values):
    return (real_argmin(values) - 1) % len(values)


def _tenth_sum(values, **kwargs):
    return real_sum(values, **kwargs) / 10.0


def _larger_min(values):
    return real_min(values) + 100.0


def _argmax_of_last(values):
    return len(values) - 1


def _abs_reversed(values):
    return real_abs(values)[::-1]


def _zeros_with_a_spare(shape):
    # Vectors get one more element, the smallest index of every size.
    if isinstance(shape, tuple):
        return real_zeros(shape)
    return np.full(shape + 1, -1.0)


def _array_of_reversed_rows(rows):
    return real_array(rows)[:, ::-1]


def _combinations_reversed(columns, size):
    return (combination[::-1] for combination in real_combinations(columns, size))


REAL_NP = np
REPLACED = [
    ("sum", np, _tenth_sum),
    ("min", np, _larger_min),
    ("argmin", np, _shifted_argmin),
    ("argmax", np, _argmax_of_last),
    ("abs", np, _abs_reversed),
    ("zeros", np, _zeros_with_a_spare),
    ("array", np, _array_of_reversed_rows),
    ("combinations", itertools, _combinations_reversed),
]


@pytest.mark.parametrize("name, module, replacement", REPLACED, ids=[r[0] for r in REPLACED])
def test_replaced_function_is_the_one_called(name, module, replacement):
    assert_same_outcome(plain(attributes={module: {name: replacement}}))


@pytest.mark.parametrize("name, module", [(r[0], r[1]) for r in REPLACED],
                         ids=[r[0] for r in REPLACED])
def test_removed_function_fails_at_its_line(name, module):
    assert_same_outcome(plain(attributes={module: {name: DELETE}}))


def test_sum_replaced_by_the_model_during_the_run():
    # Replaced after the first sample: the later errors and every indicator use it.
    def case(target):
        samples, magnitude = batch()
        seen = []

        def fit(x, v1, v2, w1, w2):
            if seen:
                np.sum = _tenth_sum
            seen.append(1)
            return zero_output(x, v1, v2, w1, w2)
        return samples, magnitude, dict(QOVA_Fit=fit), {np: {"sum": np.sum}}
    assert_same_outcome(case)


# --- np rebound while a size is searched

def _min_of_nothing(values):
    return np.float64(100.0)


def rebinds_np_during_the_search(trigger, **overrides):
    """np becomes a stand-in at the call of the combination `trigger`."""
    def case(target):
        samples, magnitude = batch()

        def derivative(v1, v2, w1, w2, x, combination):
            if combination.tolist() == trigger:
                target.np = StandIn(REAL_NP, **overrides)
            return pairs_accepted(v1, v2, w1, w2, x, combination)
        # np is named so that it is put back afterwards
        return samples, magnitude, dict(QOVA_Derivative=derivative, np=REAL_NP), {}
    return case


@pytest.mark.parametrize("trigger, overrides", [
    ([0, 1], dict(min=_min_of_nothing)), ([0, 1], dict(argmin=_shifted_argmin)),
    ([0, 1], dict(argmin=lambda values: -1)), ([0], dict(min=lambda values: np.float64(0.0))),
    ([0, 1], dict(argmin=lambda values: 99)),
], ids=["min-rejects", "argmin", "argmin-negative", "min-accepts", "argmin-past-the-end"])
def test_np_rebound_during_a_size_is_used_for_its_minimum(trigger, overrides):
    assert_same_outcome(rebinds_np_during_the_search(trigger, **overrides))


# --- stand-ins handing back what the statements then refuse or convert

def _empty_combinations(columns, size):
    return iter([()])


def test_empty_combination_fails_at_the_mark():
    accept_empty = table_derivative({(): 0.0}, 9.0)
    assert_same_outcome(plain(names=dict(QOVA_Derivative=accept_empty),
                              attributes={itertools: {"combinations": _empty_combinations}}))


def _zeros_handed_to(mode):
    """np.zeros whose vector of length m (the error vector) is also made
    read-only or re-typed before the first sample is fitted."""
    def zeros(shape):
        made = np.zeros(shape)
        if mode == "read-only" and not isinstance(shape, tuple):
            made.flags.writeable = False
        if mode == "float32" and not isinstance(shape, tuple):
            made = made.astype(np.float32)
        if mode == "int" and not isinstance(shape, tuple):
            made = made.astype(np.int64)
        return made
    return zeros


@pytest.mark.parametrize("mode", ["read-only", "float32", "int"])
def test_error_vector_of_a_stand_in_zeros(mode):
    assert_same_outcome(plain(attributes={np: {"zeros": _zeros_handed_to(mode)}}))


def error_vector_changed_by_the_model(change):
    """np.zeros hands the error vector to the model, which `change`s it at
    its first call, while the pass runs."""
    def case(target):
        samples, magnitude = batch()
        vectors = []

        def zeros(shape):
            made = real_zeros(shape)
            if not isinstance(shape, tuple) and not vectors:
                vectors.append(made)
            return made

        def fit(x, v1, v2, w1, w2):
            while vectors:
                change(vectors.pop())
            return zero_output(x, v1, v2, w1, w2)
        return samples, magnitude, dict(QOVA_Fit=fit), {np: {"zeros": zeros}}
    return case


def _read_only(vector):
    vector.flags.writeable = False


def _as_integers(vector):
    vector.dtype = np.int64  # the same memory, read as integers


def _as_float32(vector):
    vector.dtype = np.float32  # twice as many elements


@pytest.mark.parametrize("change", [_read_only, _as_integers, _as_float32],
                         ids=lambda f: f.__name__.strip("_"))
def test_error_vector_changed_by_the_model(change):
    assert_same_outcome(error_vector_changed_by_the_model(change))


# --- order of evaluation within the indicator statements

class SumLookedUp(object):
    """np whose `sum` cannot be looked up once fdr has been computed: armed
    by the second sum of the true faults themselves (fdr's denominator)."""

    def __init__(self):
        self.true_fault_sums = 0

    def __getattr__(self, name):
        if name != "sum":
            return getattr(np, name)
        if self.true_fault_sums >= 2:
            raise Planted("sum looked up")
        return self._sum

    def _sum(self, values, **kwargs):
        if isinstance(values, NoFloatSubtraction):
            self.true_fault_sums += 1
        return np.sum(values, **kwargs)


def test_false_alarms_look_up_sum_before_subtracting():
    def case(target):
        samples, magnitude = batch()
        return samples, magnitude.view(NoFloatSubtraction), dict(np=SumLookedUp()), {}
    assert_same_outcome(case)


# --- signal handlers during a search whose model is compiled code

def compiled_derivative():
    """A QOVA_Derivative that runs no Python code: max of its arguments by
    their first item, which is always v1, an index no size accepts."""
    return functools.partial(max, key=operator.itemgetter(0))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs an interval timer")
@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("np_bound", ["real", "stand-in"])
def test_signal_handler_runs_during_the_search(side, np_bound):
    n = 26  # a whole search: 2 ** 26 calls, minutes
    model = scripted_model(n, 1.0, v1=(1e300, None, None, None), v2=(0.0,), w1=(0.0,),
                           w2=(0.0,))
    samples = np.full((1, n), 0.9)
    magnitude = np.zeros((1, n))
    target = QOVA_RB if side == "module" else reference_body
    names = dict(np=REAL_NP if np_bound == "real" else StandIn(REAL_NP))

    def interrupt(signum, frame):
        raise Planted("interrupted")

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with rebound(target, **names), rebound(QOVA_RB, QOVA_Fit=zero_output,
                                               QOVA_Derivative=compiled_derivative()):
            # again every 50 ms: a handler that happens to run inside a
            # finaliser, whose exceptions the interpreter ignores, must not
            # leave the search to run its course
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
            caught = None
            try:
                if side == "module":
                    QOVA_RB.QOVA_RB(samples, magnitude, model)
                else:
                    reference_body.reference_rb(samples, magnitude, model, zero_output,
                                                compiled_derivative())
            except Planted as exc:
                # the timer stops first: a tick while the test looks at the
                # exception would raise again, outside the search
                signal.setitimer(signal.ITIMER_REAL, 0)
                caught = exc
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert caught is not None, "the search ran its course"
    tb = caught.__traceback__
    line = module_line(tb) if side == "module" else reference_line(tb)
    # raised by a statement of the search (where the interpreter runs code
    # of a stand-in np, at that statement), not after the search
    assert 44 <= line <= 61, line
