"""No path through QOVA_RB keeps a reference: every failing case of the table
and successful calls of several shapes, repeated, leave the allocated blocks
and the reference counts of everything they touch as they were."""
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import StandIn, steady_clock, table_derivative, zero_fit
from harness import assert_entry, rebound
from leakcheck import assert_no_leak, counts_blocks
from linear_model import faulty_batch, train_linear_model
from test_failure_lines import CASES, Call, model, run_case


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_failing_call_does_not_leak(case):
    call = case.make()
    assert_no_leak(call, call.watched(), raises=case.exception)
    # Still failing where it did at first: the repetitions were of the same path.
    assert_entry(run_case(case), case.line)


def _model_parts(model_object):
    return [getattr(model_object, name) for name in
            ("v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")]


def linear_call(m, n, seed, kwargs=False, dtype=None):
    trained = train_linear_model(n, seed=seed)
    fault_sample, fault_magnitude = faulty_batch(trained, m, seed=seed)
    if dtype is not None:
        fault_sample = fault_sample.astype(dtype)
    names = dict(time=steady_clock())
    if kwargs:
        call = Call((), dict(fault_sample=fault_sample, fault_magnitude=fault_magnitude,
                             model=trained), names=names)
    else:
        call = Call((fault_sample, fault_magnitude, trained), names=names)
    return call, _model_parts(trained)


def exhausted_call(numpy):
    """Every sample flagged, no size accepted: all 2**n - 1 combinations of
    every sample are scored, through the real np or a stand-in of it."""
    scripted = model(sigma=0.1)
    names = dict(QOVA_Fit=zero_fit, QOVA_Derivative=table_derivative({(1,): np.nan}, 1.0),
                 np=numpy, time=steady_clock())
    call = Call((np.full((3, 3), 0.5), np.eye(3), scripted), names=names)
    return call, _model_parts(scripted)


SUCCESSES = {
    "no-rows": lambda: linear_call(0, 2, seed=1),
    "one-by-one": lambda: linear_call(1, 1, seed=2),
    "two-by-two": lambda: linear_call(2, 2, seed=3),
    "two-by-three": lambda: linear_call(2, 3, seed=4),
    "by-keyword": lambda: linear_call(1, 2, seed=5, kwargs=True),
    "integer-samples": lambda: linear_call(2, 2, seed=6, dtype=np.int64),
    "exhausted-search": lambda: exhausted_call(np),
    "exhausted-search-through-a-stand-in": lambda: exhausted_call(StandIn(np)),
}


@pytest.mark.parametrize("name", sorted(SUCCESSES))
def test_successful_call_does_not_leak(name):
    call, parts = SUCCESSES[name]()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(call()) == 5
    assert_no_leak(call, call.watched() + parts)


@pytest.mark.parametrize("keeps, message", [
    ("a watched object", "reference counts changed"),
    # PYTHONMALLOC=malloc (the sanitizer run) counts no blocks: bytes then
    ("a new object", "%s more after" % ("blocks" if counts_blocks() else "bytes")),
], ids=["reference", "block"])
def test_the_check_sees_a_leak(keeps, message):
    """A call that keeps one reference or one new object per call must fail
    the check, also when the growth is measured twice."""
    kept = []
    victim = object()

    def leaky():
        kept.append(victim if keeps == "a watched object" else [keeps])

    with pytest.raises(AssertionError, match=message):
        assert_no_leak(leaky, [victim], calls=200)


@pytest.mark.parametrize("name", ["two-by-three", "exhausted-search"])
@pytest.mark.parametrize("fails", [False, True], ids=["succeeds", "fails"])
def test_diagnosis_does_not_leak(name, fails):
    """The per-sample front end keeps nothing from its record, whole or
    half-filled."""
    from qova import _diagnostics
    call, parts = SUCCESSES[name]()
    fault_sample, fault_magnitude, trained = call.args
    if fails:
        # Reaches the indicators with a full record, then fails there.
        fault_magnitude = np.hstack([fault_magnitude, fault_magnitude[:, :1]])
    names = dict(call.names)

    def diagnose():
        with rebound(QOVA_RB, **names), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _diagnostics.diagnose(QOVA_RB.QOVA_RB, fault_sample, fault_magnitude, trained)

    assert_no_leak(diagnose, parts + [fault_sample, fault_magnitude, trained],
                   raises=ValueError if fails else None)
