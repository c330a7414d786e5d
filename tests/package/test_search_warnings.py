"""Every search gives the warnings the engine gives: the same categories
and messages whatever the search, the bounds or the workers, on batches
whose values overflow, are not finite, tie or are of rounding size.  Each
case runs once with the per-call engine and once with the native search,
and both sets of warnings must be equal; the decisions are
``test_fast_search.py``'s."""
import warnings

import numpy as np
import pytest

import qova

CATEGORIES = ["plain", "huge", "tiny", "not finite", "huge fault",
              "nothing detected"]
OPTIONS = {"unbounded": {}, "max_size": dict(max_size=2),
           "time_budget": dict(time_budget=1e9),
           "workers": dict(workers=2)}


def _case(category, seed):
    rng = np.random.RandomState(100 * CATEGORIES.index(category) + seed)
    n = rng.randint(3, 8)
    a = rng.randint(1, n - 1)
    m = 24
    mixing = rng.standard_normal((a, n))
    normal = rng.standard_normal((200, a)).dot(mixing) \
        + 0.05 * rng.standard_normal((200, n))
    f = np.zeros((m, n))
    for i in range(m):
        columns = rng.choice(n, rng.randint(0, 3), replace=False)
        f[i, columns] = 10.0 ** rng.uniform(-3, 2)
    x = rng.standard_normal((m, a)).dot(mixing) \
        + 0.05 * rng.standard_normal((m, n)) + f
    if category == "huge":
        x = x * 1e305
    elif category == "tiny":
        x = x * 1e-305
    elif category == "huge fault":
        x[:, 0] += 1e300
    elif category == "not finite":
        holes = rng.rand(m, n) < 0.05
        x[holes] = rng.choice([np.nan, np.inf, -np.inf, 1e308], holes.sum())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = qova.PCAModel(n_components=a).fit(normal)
    if category == "nothing detected":
        model.sigma = 1e300
    return x, f, model


def _warnings(search, x, f, model, options):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        # the interpreter's word on forking a process with threads (3.12 on)
        # comes with the pool's start, whichever search starts it
        warnings.simplefilter("ignore", DeprecationWarning)
        qova.diagnose(x, f, model, search=search, **options)
    return sorted(set((w.category.__name__, str(w.message)) for w in seen))


@pytest.mark.parametrize("options", sorted(OPTIONS))
@pytest.mark.parametrize("category", CATEGORIES)
def test_every_search_warns_as_the_engine(category, options):
    for seed in range(3):
        x, f, model = _case(category, seed)
        engine = _warnings("exhaustive", x, f, model, OPTIONS[options])
        fast = _warnings("fast", x, f, model, OPTIONS[options])
        assert fast == engine, seed


@pytest.mark.parametrize("search", ["fast", "exhaustive"])
def test_the_engines_warnings_reach_the_caller(search):
    # the batch's own warnings are there, not swallowed with a sample's
    x, f, model = _case("huge", 0)
    seen = _warnings(search, x, f, model, dict(max_size=2))
    assert ("RuntimeWarning", "overflow encountered in multiply") in seen
    x, f, model = _case("nothing detected", 0)
    assert _warnings(search, x, f, model, {}) == [
        ("RuntimeWarning", "no sample was detected: rod is undefined")]
