"""Every front end and search takes and refuses the same library inputs
with the same exception and message."""
import warnings

import numpy as np
import pytest

import qova


@pytest.fixture(scope="module")
def batch():
    model = qova.PCAModel().fit(qova.simulate(300, seed=0))
    x = qova.simulate(40, seed=1)
    f = np.zeros_like(x)
    f[20:, 2] = 1.0
    return x + 8.0 * f * x.std(axis=0), f, model


FRONTS = {
    "diagnose fast": lambda x, f, m: qova.diagnose(x, f, m, search="fast"),
    "diagnose exhaustive": lambda x, f, m: qova.diagnose(
        x, f, m, search="exhaustive"),
    "diagnose batched": lambda x, f, m: qova.diagnose(x, f, m,
                                                      search="batched"),
    "evaluate": lambda x, f, m: qova.evaluate(x, f, m),
    "evaluate exhaustive": lambda x, f, m: qova.evaluate(
        x, f, m, search="exhaustive"),
}


def _outcome(front, x, f, model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ("counts", tuple(FRONTS[front](x, f, model).counts))
        except Exception as exc:
            return (type(exc).__name__, str(exc))


BAD = [
    ("complex", lambda x, f: (x + 0j, f), "TypeError",
     "fault_sample holds complex numbers; the evaluation takes real ones"),
    ("masked", lambda x, f: (np.ma.masked_less(x, -1.0), f), "TypeError",
     "fault_sample is a masked array, whose mask the evaluation cannot "
     "keep: fill the masked values (numpy.ma.filled) or drop those samples "
     "first"),
    ("not numbers", lambda x, f: (x, np.full(f.shape, "a", dtype=object)),
     "TypeError",
     "fault_magnitude must hold numbers: could not convert string to "
     "float: 'a'"),
    ("one dimension", lambda x, f: (x, f[:, 0]), "DataError",
     "fault_magnitude must be a matrix of samples by variables (two "
     "dimensions), not of shape (40,)"),
    ("three dimensions", lambda x, f: (x[None], f[None]), "DataError",
     "fault_sample must be a matrix of samples by variables (two "
     "dimensions), not of shape (1, 40, 6)"),
]


@pytest.mark.parametrize("front", sorted(FRONTS))
@pytest.mark.parametrize("name, make, error, message", BAD,
                         ids=[case[0] for case in BAD])
def test_bad_inputs_are_refused_alike(batch, front, name, make, error,
                                      message):
    x, f, model = batch
    assert _outcome(front, *(make(x, f) + (model,))) == (error, message)


@pytest.mark.parametrize("front", sorted(FRONTS))
@pytest.mark.parametrize("make", [
    lambda x, f: (np.matrix(x), np.matrix(f)),
    lambda x, f: (np.array(x.tolist(), dtype=object), f),
    lambda x, f: (x.tolist(), f.tolist()),
], ids=["np.matrix", "object numbers", "lists"])
def test_other_containers_of_numbers_give_the_arrays_results(batch, front,
                                                             make):
    x, f, model = batch
    assert _outcome(front, *(make(x, f) + (model,))) == \
        _outcome(front, x, f, model)
