"""Binding of the three parameters by position or keyword, and its messages;
the function pickles and copies as a Python function does."""
import copy
import pickle

import pytest

import QOVA_RB
from doubles import steady_clock
from harness import DEFINITION_LINE, assert_entry, assert_same_result, call_from_c
from linear_model import faulty_batch
from reference_body import reference_rb

M1 = "QOVA_RB() takes exactly 3 positional arguments (%d given)"
M2 = "QOVA_RB() got an unexpected keyword argument '%s'"
M3 = "QOVA_RB() got multiple values for keyword argument '%s'"
M4 = "QOVA_RB() keywords must be strings"

A, B, C = object(), object(), object()

# (positional arguments, keyword arguments, message)
BINDING_FAILURES = [
    ((), {}, M1 % 0),
    ((A,), {}, M1 % 1),
    ((A, B), {}, M1 % 2),
    ((A, B, C, A), {}, M1 % 4),
    ((A, B, C, A), {"model": C}, M1 % 4),
    ((), {"model": C}, M1 % 0),
    ((A,), {"model": C}, M1 % 1),
    ((), {"fault_sample": A, "model": C}, M1 % 1),
    ((A, B), {"fault_sample": A}, M1 % 2),
    # missing parameters are found before stray keywords
    ((A,), {"scale": 1}, M1 % 1),
    ((A, B, C), {"model": C}, M3 % "model"),
    ((A, B, C), {"scale": 1}, M2 % "scale"),
    ((A,), {"fault_magnitude": B, "model": C, "fault_sample": A}, M3 % "fault_sample"),
    ((A, B), {"model": C, "fault_magnitude": B}, M3 % "fault_magnitude"),
    ((A, B), {"model": C, "scale": 1}, M2 % "scale"),
    # the first offending key in the dictionary's order decides
    ((A, B, C), {"scale": 1, "model": C}, M2 % "scale"),
    ((A, B, C), {"model": C, "scale": 1}, M3 % "model"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_FAILURES)
def test_binding_failures(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        QOVA_RB.QOVA_RB(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
    assert_entry(excinfo, DEFINITION_LINE)


@pytest.mark.parametrize("args, kwargs, message", [
    ((A, B, C), {1: 2}, M4),
    ((A,), {"fault_magnitude": B, "model": C, 1: 2}, M4),
    ((A, B, C), {b"model": C}, M4),
    # keys are checked in order: a stray string key before the bad one decides
    ((A, B, C), {"scale": 1, 1: 2}, M2 % "scale"),
    ((A, B), {}, M1 % 2),
])
def test_binding_failures_from_c(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        call_from_c()(QOVA_RB.QOVA_RB, args, kwargs)
    assert str(excinfo.value) == message
    assert_entry(excinfo, DEFINITION_LINE)


@pytest.fixture
def batch(linear_model, rebind):
    rebind(time=steady_clock())
    fault_sample, fault_magnitude = faulty_batch(linear_model, 10, seed=21)
    return fault_sample, fault_magnitude, linear_model


@pytest.mark.parametrize("call", [
    lambda f, a, b, c: f(a, b, c),
    lambda f, a, b, c: f(fault_sample=a, fault_magnitude=b, model=c),
    lambda f, a, b, c: f(a, model=c, fault_magnitude=b),
    lambda f, a, b, c: f(a, b, model=c),
    lambda f, a, b, c: f(model=c, fault_magnitude=b, fault_sample=a),
    lambda f, a, b, c: f(a, b, c, **{}),
    lambda f, a, b, c: call_from_c()(f, (a, b, c), {}),
    lambda f, a, b, c: call_from_c()(f, (a,), {"model": c, "fault_magnitude": b}),
], ids=["positional", "keywords", "mixed", "last-by-keyword", "keywords-reordered",
        "empty-keywords", "c-empty-dict", "c-mixed"])
def test_every_binding_form_gives_the_same_result(call, batch):
    fault_sample, fault_magnitude, model = batch
    expected = QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)
    assert_same_result(call(QOVA_RB.QOVA_RB, fault_sample, fault_magnitude, model), expected)


def test_repeated_binding_failures_keep_their_entry():
    """Entries at one line are built once and reused; every failure still gets one."""
    for given in range(3):
        with pytest.raises(TypeError) as excinfo:
            QOVA_RB.QOVA_RB(*[A] * given)
        assert str(excinfo.value) == M1 % given
        assert_entry(excinfo, DEFINITION_LINE)


PASSED_BY_REFERENCE = [
    ("pickle-%d" % protocol, lambda f, p=protocol: pickle.loads(pickle.dumps(f, protocol=p)))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
] + [("copy", copy.copy), ("deepcopy", copy.deepcopy)]


@pytest.mark.parametrize("function", [QOVA_RB.QOVA_RB, reference_rb],
                         ids=["module", "python-function"])
@pytest.mark.parametrize("passed", [p for _, p in PASSED_BY_REFERENCE],
                         ids=[k for k, _ in PASSED_BY_REFERENCE])
def test_pickled_and_copied_by_reference(passed, function):
    # A process pool or a Dask task receives the function itself.
    assert passed(function) is function
