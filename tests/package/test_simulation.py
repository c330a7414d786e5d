"""The simulated process and fault injection."""
import numpy as np
import pytest

import qova


def test_simulation_is_seeded_and_driven_by_three_latent_variables():
    a = qova.simulate(2000, seed=4)
    assert a.shape == (2000, 6)
    assert np.array_equal(a, qova.simulate(2000, seed=4))
    assert not np.array_equal(a, qova.simulate(2000, seed=5))
    values = np.sort(np.linalg.eigvalsh(np.cov(a, rowvar=False)))[::-1]
    # three latent directions well above the measurement noise (0.2^2)
    assert values[2] > 5 * 0.04
    assert np.allclose(values[3:], 0.04, rtol=0.25)


@pytest.mark.parametrize("variables, magnitude, rows, kind, expected", [
    (2, 1.5, None, "bias", {(i, 2): 1.5 for i in range(4)}),
    (2, -1.5, [1, 3], "bias", {(1, 2): -1.5, (3, 2): -1.5}),
    ([0, 3], [1.0, 2.0], slice(2, 4), "bias",
     {(2, 0): 1.0, (3, 0): 1.0, (2, 3): 2.0, (3, 3): 2.0}),
    # a drift grows over the faulted rows to its full size at the last one
    (1, 2.0, None, "drift", {(0, 1): 0.5, (1, 1): 1.0, (2, 1): 1.5, (3, 1): 2.0}),
])
def test_inject(variables, magnitude, rows, kind, expected):
    base = np.arange(24, dtype=float).reshape(4, 6)
    faulty, mags = qova.inject(base, variables, magnitude, rows=rows, kind=kind)
    want = np.zeros((4, 6))
    for (i, j), v in expected.items():
        want[i, j] = v
    assert np.allclose(faulty - base, want)
    assert np.allclose(mags, np.abs(want))
    assert np.array_equal(base, np.arange(24, dtype=float).reshape(4, 6))


@pytest.mark.parametrize("kwargs, message", [
    (dict(variables=6, magnitude=1.0), "column indices"),
    (dict(variables=[], magnitude=1.0), "at least one variable"),
    (dict(variables=0, magnitude=1.0, kind="spike"), "kind"),
    (dict(variables=0, magnitude=np.nan), "finite"),
])
def test_inject_refuses(kwargs, message):
    with pytest.raises(ValueError, match=message):
        qova.inject(np.zeros((3, 6)), **kwargs)
