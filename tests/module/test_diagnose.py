"""Per-sample diagnostics: the same engine as QOVA_RB, checked against the
reference body sample by sample, and counts that add up over row chunks to
the indicators of the whole batch."""
import traceback
import warnings

import numpy as np
import pytest

import QOVA_RB
from doubles import steady_clock
from harness import FUNCTION_ENTRY, SOURCE_FILE, assert_same_result, same
from linear_model import faulty_batch, train_linear_model, with_sigma
from reference_body import reference_rb
from test_evaluation import LINEAR_DERIVATIVE, LINEAR_FIT, random_case

from qova import _diagnostics
from qova.engine.diagnosis import (Counts, add_counts, diagnose_by_engine,
                                   indicators_from_counts)

SEEDS = range(0, 48, 5)


def bits(array):
    array = np.ascontiguousarray(array, dtype=np.float64)
    return array.shape, array.tobytes()


def quietly(call, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args)


def recorded(call, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args)
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("seed", SEEDS)
def test_every_sample_as_the_reference_decides_it(seed, rebind):
    fault_sample, fault_magnitude, model = random_case(seed)
    rebind(time=steady_clock())
    d = quietly(diagnose_by_engine, fault_sample, fault_magnitude, model)
    trace = {}
    expected = quietly(reference_rb, fault_sample, fault_magnitude, model,
                       LINEAR_FIT, LINEAR_DERIVATIVE, steady_clock(), trace)

    m = fault_sample.shape[0]
    assert bits(d.spe) == bits(trace["spe"])
    assert d.flagged.dtype == bool
    assert list(np.flatnonzero(d.flagged)) == trace["flagged"]
    assert bits(d.isolated) == bits(trace["isolated"])
    assert d.accepted_size.tolist() == [trace["accepted"].get(k, 0)
                                        for k in range(m)]
    assert (d.counts.detected, d.counts.rod_n) == (trace["detected"],
                                                   trace["rod_n"])
    assert_same_result(d.indicators, expected)


@pytest.mark.parametrize("seed", SEEDS)
def test_counts_give_back_the_indicators(seed):
    fault_sample, fault_magnitude, model = random_case(seed)
    d = quietly(diagnose_by_engine, fault_sample, fault_magnitude, model)
    again = quietly(indicators_from_counts, d.counts)
    for name, a, b in zip(("fdr", "far", "dr", "rod"), again,
                          (d.fdr, d.far, d.dr, d.rod)):
        assert type(a) is type(b) and same(a, b), (name, a, b)
    # Marked entries are the accepted sizes: one mark per accepted variable.
    assert d.isolated.sum() == d.accepted_size.sum()
    assert not d.accepted_size[~d.flagged].any()


def batch(kind):
    model = train_linear_model(5, seed=21)
    fault_sample, fault_magnitude = faulty_batch(model, 23, seed=22)
    if kind == "nothing detected":
        model = with_sigma(model, float("inf"))
    elif kind == "no fault":
        fault_magnitude = np.zeros_like(fault_magnitude)
    elif kind == "all faulty":
        fault_magnitude = np.abs(fault_magnitude) + 1.0
    elif kind == "everything flagged":
        model = with_sigma(model, -1.0)
    return fault_sample, fault_magnitude, model


BATCHES = ("mixed", "nothing detected", "no fault", "all faulty",
           "everything flagged")


@pytest.mark.parametrize("kind", BATCHES)
@pytest.mark.parametrize("chunk", [1, 4, 7, 23, 100])
def test_chunks_add_up_to_the_whole(kind, chunk):
    fault_sample, fault_magnitude, model = batch(kind)
    whole, whole_warnings = recorded(QOVA_RB.QOVA_RB, fault_sample,
                                     fault_magnitude, model)
    parts = [quietly(diagnose_by_engine, fault_sample[start:start + chunk],
                     fault_magnitude[start:start + chunk], model)
             for start in range(0, fault_sample.shape[0], chunk)]
    total = add_counts(*(p.counts for p in parts))
    (fdr, far, dr, rod), warned = recorded(indicators_from_counts, total)
    assert_same_result((fdr, far, whole[2], dr, rod), whole)
    assert sorted(warned) == sorted(whole_warnings)

    d = quietly(diagnose_by_engine, fault_sample, fault_magnitude, model)
    assert d.counts == total
    assert bits(np.concatenate([p.spe for p in parts])) == bits(d.spe)
    assert bits(np.concatenate([p.isolated for p in parts])) == bits(d.isolated)
    assert np.array_equal(np.concatenate([p.accepted_size for p in parts]),
                          d.accepted_size)


def test_no_parts_add_up_to_zero_counts():
    assert add_counts() == Counts(0, 0, 0, 0, 0, 0, 0)


@pytest.mark.parametrize("kind", ["nothing detected", "no fault"])
def test_warnings_are_those_of_the_module(kind):
    fault_sample, fault_magnitude, model = batch(kind)
    expected, expected_warnings = recorded(QOVA_RB.QOVA_RB, fault_sample,
                                           fault_magnitude, model)
    d, warned = recorded(diagnose_by_engine, fault_sample, fault_magnitude, model)
    assert warned == expected_warnings and warned


def same_masked(a, b):
    """Equal as `same` is, or both the masked constant."""
    return (a is np.ma.masked and b is np.ma.masked) or same(a, b)


@pytest.mark.parametrize("masked", ["every-entry", "one-entry", "none"])
def test_masked_magnitudes_give_the_outcome_of_the_module(masked, rebind):
    rebind(time=steady_clock())
    model = with_sigma(train_linear_model(4, seed=3), -1.0)
    fault_sample, magnitude = faulty_batch(model, 5, seed=4)
    mask = np.zeros(magnitude.shape, bool)
    if masked == "every-entry":
        mask[:] = True
    elif masked == "one-entry":
        mask[0, 0] = True
    fault_magnitude = np.ma.masked_array(magnitude, mask=mask)
    expected = quietly(QOVA_RB.QOVA_RB, fault_sample, fault_magnitude, model)
    actual = quietly(diagnose_by_engine, fault_sample, fault_magnitude, model).indicators
    assert all(same_masked(a, b) for a, b in zip(actual, expected)), (actual, expected)


def short_derivative(*args):
    return LINEAR_DERIVATIVE(*args)[:3]


class NoSigma(object):
    def __init__(self, model):
        for name in ("v1", "v2", "w1", "w2"):
            setattr(self, name, getattr(model, name))


FAILURES = [
    # (what, arguments from a good batch, names rebound, exception, line)
    ("one-dimensional samples", lambda x, f, mo: (x[0], f, mo), {}, ValueError, 15),
    ("no sigma", lambda x, f, mo: (x, f, NoSigma(mo)), {}, AttributeError, 20),
    ("short derivative result", lambda x, f, mo: (x, f, mo),
     {"QOVA_Derivative": short_derivative}, ValueError, 52),
    ("magnitudes of the wrong shape", lambda x, f, mo: (x, f[:, :2], mo), {},
     ValueError, 70),
]


@pytest.mark.parametrize("what, arguments, names, exception, line", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failures_are_those_of_the_module(what, arguments, names, exception,
                                          line, rebind):
    model = with_sigma(train_linear_model(4, seed=3), -1.0)
    args = arguments(*faulty_batch(model, 5, seed=4) + (model,))
    rebind(**names)
    with pytest.raises(exception) as expected:
        quietly(QOVA_RB.QOVA_RB, *args)
    with pytest.raises(exception) as actual:
        quietly(diagnose_by_engine, *args)
    assert str(actual.value) == str(expected.value)
    ours = [(e.name, e.lineno) for e in traceback.extract_tb(actual.tb)
            if e.filename == SOURCE_FILE]
    assert ours == [(FUNCTION_ENTRY, line)]


@pytest.mark.parametrize("engine_of", [lambda: QOVA_RB, lambda: vars(QOVA_RB)],
                         ids=["module", "namespace"])
def test_front_end_takes_the_published_function_only(engine_of):
    model = train_linear_model(3, seed=1)
    fault_sample, fault_magnitude = faulty_batch(model, 2, seed=1)
    with pytest.raises(TypeError):
        _diagnostics.diagnose(engine_of(), fault_sample, fault_magnitude, model)


def test_module_namespace_is_read_not_written():
    namespace = vars(QOVA_RB)
    before = dict(namespace)
    model = train_linear_model(3, seed=2)
    quietly(diagnose_by_engine, *faulty_batch(model, 6, seed=2) + (model,))
    assert namespace.keys() == before.keys()
    assert all(namespace[k] is v for k, v in before.items())


def test_names_are_looked_up_in_the_module(rebind):
    calls = []

    def fit(row, *parameters):
        calls.append(1)
        return LINEAR_FIT(row, *parameters)
    rebind(QOVA_Fit=fit)
    model = train_linear_model(3, seed=8)
    quietly(diagnose_by_engine, *faulty_batch(model, 6, seed=8) + (model,))
    assert len(calls) == 6


def test_empty_batch():
    model = train_linear_model(3, seed=9)
    d = quietly(diagnose_by_engine, np.zeros((0, 3)), np.zeros((0, 3)), model)
    assert d.spe.shape == (0,) and d.flagged.shape == (0,)
    assert d.isolated.shape == (0, 3) and d.accepted_size.shape == (0,)
    assert d.counts == Counts(0, 0, 0, 0, 0, 0, 0)
