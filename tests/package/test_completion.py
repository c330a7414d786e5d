"""What a bounded search gives its cut samples: the size it searched in
full, and a greedy combination beyond the bound that is shown, never
counted."""
import warnings

import numpy as np
import pytest

import qova
from conftest import former_pca


@pytest.fixture(scope="module")
def case():
    # eight variables of two latent ones; three samples with a large fault
    # on three variables each, which no pair explains
    rng = np.random.RandomState(4)
    latent = rng.standard_normal((400, 2))
    data = latent.dot(rng.standard_normal((2, 8))) \
        + 0.2 * rng.standard_normal((400, 8))
    model = former_pca(n_components=2).fit(data)
    test = data[:6].copy()
    magnitude = np.zeros_like(test)
    for row, columns in enumerate([(0, 3, 5), (1, 2, 6), (2, 4, 7)]):
        for k, j in enumerate(columns):
            magnitude[row, j] = (6.0 + 2.0 * k) * data[:, j].std()
    return test + magnitude, magnitude, model


def diagnose(case, **bounds):
    x, f, model = case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qova.BoundedSearchWarning)
        return qova.diagnose(x, f, model, **bounds)


@pytest.mark.parametrize("search", ["fast", "exhaustive"])
def test_the_greedy_completion_finds_the_exact_answer_and_counts_nothing(
        case, search):
    exact = diagnose(case, search=search)
    assert (exact.accepted_size[:3] == 3).all() and exact.n_cut == 0
    bounded = diagnose(case, search=search, max_size=2)
    assert bounded.cut[:3].all()
    c = bounded.completion
    assert c.proven_size[:3].tolist() == [2, 2, 2]
    # here the greedy combination is the exhaustive search's answer ...
    assert np.array_equal(c.approximate[:3], exact.isolated[:3])
    assert c.approximate_size[:3].tolist() == [3, 3, 3]
    # ... yet the bounded search isolates and counts nothing for it
    assert not bounded.isolated[:3].any()
    assert bounded.counts.faulty_isolated == \
        exact.counts.faulty_isolated - 9
    # and nothing is given where nothing was cut
    assert not c.approximate[~bounded.cut].any()
    assert (c.proven_size[~bounded.cut] == 0).all()


def test_a_time_budget_cut_proves_no_size(case):
    # a budget too small for any pass: every flagged sample is cut before
    # a size is known to be finished
    d = diagnose(case, time_budget=1e-9)
    assert d.cut.any()
    assert (d.completion.proven_size == 0).all()
    assert d.completion.approximate_size[d.cut].min() >= 1


def test_the_command_shows_both(qova_cli, tmp_path, case):
    x, f, model = case
    model.save(str(tmp_path / "m.npz"))
    np.save(str(tmp_path / "x.npy"), x)
    np.save(str(tmp_path / "f.npy"), f)
    run = qova_cli("diagnose", "m.npz", "x.npy", "f.npy", "--max-size", "2",
                   "--json")
    assert run.rc == 0, run.err
    import json
    rows = json.loads(run.out)["flagged"]
    cut = [r for r in rows if r["cut"]]
    assert [(r["proven_size"], r["approximate"], r["isolated"]) for r in cut] \
        == [(2, [1, 4, 6], []), (2, [2, 3, 7], []), (2, [3, 5, 8], [])]
    run = qova_cli("diagnose", "m.npz", "x.npy", "f.npy", "--max-size", "2")
    table = [line.split() for line in run.out.splitlines()
             if line.split()[:1] in (["1"], ["2"], ["3"])]
    assert [row[2:4] for row in table] == [[">2", "~1,4,6"], [">2", "~2,3,7"],
                                           [">2", "~3,5,8"]]


def test_a_model_of_its_own_is_completed_through_its_derivative(case):
    # the same PCA as plain attributes: no declared residual, so the greedy
    # steps call QOVA_Derivative, and agree with the closed form
    import types
    x, f, model = case
    own = types.SimpleNamespace(**dict(
        (name, getattr(model, name)) for name in
        ("v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mine = qova.diagnose(x, f, own, max_size=2)
        declared = qova.diagnose(x, f, model, max_size=2)
    assert np.array_equal(mine.cut, declared.cut)
    assert np.array_equal(mine.completion.approximate,
                          declared.completion.approximate)


def test_the_closed_form_completes_wide_faults_as_the_derivative(tep_dir):
    # Tennessee Eastman's fault 6 needs far more variables than the bound:
    # the closed form, all cut samples at once, and greedy steps through
    # QOVA_Derivative, one sample at a time, take the same variables
    import os
    import types
    model = qova.PCAModel().fit(qova.load_data(os.path.join(tep_dir,
                                                            "d00.dat")))
    x = qova.load_data(os.path.join(tep_dir, "d06_te.dat"))[200:240]
    own = types.SimpleNamespace(**dict(
        (name, getattr(model, name)) for name in
        ("v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        declared = qova.diagnose(x, np.ones_like(x), model, max_size=3)
        mine = qova.diagnose(x, np.ones_like(x), own, max_size=3)
    assert declared.cut.sum() >= 30
    assert np.array_equal(mine.cut, declared.cut)
    assert (declared.completion.approximate_size[declared.cut] > 3).all()
    assert np.array_equal(mine.completion.approximate,
                          declared.completion.approximate)
