"""qova.evaluate with a model's batched forms, in this process and over the
process pool: every chunk runs the batched driver, and the indicators are
those of the per-call search and of one QOVA_RB call, bit for bit (tc
aside); the bounds and the warnings of a run carry through; a batched search
without batched forms is refused before any worker starts.  The Dask cases
are in test_parallel_dask.py, last of the room."""
import json
import os
import shutil

import numpy as np
import pytest

import qova
from qova.runtime.notices import cut_message
from qova.search import batched
from own_case import HERE, example, percentages, run_oracle, train
from spread_cases import batched_search, run

BATCHED_FOLDER = os.path.join(HERE, "models", "own_batched")
PLAIN_FOLDER = os.path.join(HERE, "models", "own")

# where chunks run: this process (one or several chunks) and two processes
SPREADS = {
    "this process": dict(),
    "this process, chunks of 7": dict(chunk_size=7),
    "2 processes": dict(workers=2, chunk_size=7),
    "2 processes, one chunk each": dict(workers=2, chunk_size=60),
}


@pytest.fixture(scope="module")
def case():
    return example()


@pytest.fixture(scope="module")
def oracle():
    return run_oracle()


@pytest.fixture(scope="module")
def wide():
    return wide_case()


def wide_case():
    """``(x, f, model)``: the worked example's kind of model on 9 variables,
    with faults on one to three of them, so that bounds cut samples."""
    rng = np.random.RandomState(5)
    latent = rng.standard_normal((400, 2))
    mixing = rng.standard_normal((2, 9))
    normal = latent.dot(mixing) + 0.1 * rng.standard_normal((400, 9))
    model = train(normal)
    maxdata, mindata = model.maxdata, model.mindata
    x = rng.standard_normal((60, 2)).dot(mixing) \
        + 0.1 * rng.standard_normal((60, 9))
    f = np.zeros_like(x)
    for i in range(20, 60):
        columns = rng.choice(9, 1 + i % 3, replace=False)
        f[i, columns] = rng.uniform(0.3, 1.0, len(columns)) \
            * (maxdata - mindata)[columns]
    return x + f, f, model


def lying_folder(folder):
    """The batched folder with a QOVA_Derivative_batch that says no
    combination explains a fault: the driver then rejects every size
    without a per-call recheck, so a chunk that runs the batched forms
    isolates nothing, and one that runs the per-call search does."""
    for name in ("QOVA_Fit.py", "QOVA_Derivative.py"):
        shutil.copy(os.path.join(BATCHED_FOLDER, name), str(folder / name))
    with open(str(folder / "QOVA_Derivative.py"), "a") as handle:
        handle.write("\n\ndef QOVA_Derivative_batch(v1, v2, w1, w2, x, "
                     "combinations):\n"
                     "    return np.full(combinations.shape[0], 1e300)\n")
    return str(folder)


def evaluated(x, f, model, **options):
    result, seen = run(lambda: qova.evaluate(x, f, model, **options))
    return result, seen


@pytest.mark.parametrize("spread", sorted(SPREADS))
@pytest.mark.parametrize("search", ["auto", "batched"])
def test_batched_forms_equal_the_per_call_search_and_one_call(
        case, oracle, spread, search):
    _, x, f, model = case
    options = dict(SPREADS[spread], functions=BATCHED_FOLDER)
    result, seen = evaluated(x, f, model, search=search, **options)
    exhaustive, seen_exhaustive = evaluated(x, f, model,
                                            search="exhaustive", **options)
    assert percentages(result) == percentages(exhaustive) == oracle["single"]
    assert result.counts == exhaustive.counts and not result.bounded
    assert seen == seen_exhaustive


@pytest.mark.parametrize("spread", sorted(SPREADS))
def test_every_chunk_runs_the_batched_forms(case, tmp_path, spread):
    # batched forms that lie change the decisions wherever the chunks run,
    # exactly as the batched driver alone changes them
    _, x, f, model = case
    folder = lying_folder(tmp_path)
    lied = qova.evaluate(x, f, model, functions=folder, **SPREADS[spread])
    alone = batched_search(x, f, model, functions=folder)
    per_call = qova.evaluate(x, f, model, functions=folder,
                             search="exhaustive", **SPREADS[spread])
    assert lied.counts == alone.counts
    assert alone.counts.faulty_isolated == 0
    assert per_call.counts.faulty_isolated > 0


@pytest.mark.parametrize("spread", sorted(SPREADS))
@pytest.mark.parametrize("bounds", [dict(), dict(max_size=1),
                                    dict(max_size=2), dict(time_budget=1e-12)],
                         ids=["unbounded", "max_size 1", "max_size 2",
                              "time_budget"])
def test_bounds_cut_the_samples_the_batched_driver_cuts(wide, spread,
                                                        bounds):
    x, f, model = wide
    alone, _ = run(lambda: batched_search(
        x, f, model, functions=BATCHED_FOLDER, **bounds))
    options = dict(SPREADS[spread], functions=BATCHED_FOLDER, **bounds)
    result, seen = evaluated(x, f, model, **options)
    per_call, _ = evaluated(x, f, model, search="exhaustive", **options)
    assert result.counts == alone.counts and result.n_cut == alone.n_cut
    assert percentages(result) == percentages(alone.indicators)
    if "time_budget" not in bounds:
        # a spent budget cuts wherever the search happens to be; a size
        # bound cuts the same samples in both searches
        assert result.counts == per_call.counts
    assert (alone.n_cut > 0) == bool(bounds)
    # one cut warning, for the whole batch, whatever the chunks
    assert [w for w in seen if "were cut" in w] == (
        ["BoundedSearchWarning: " + cut_message(alone.n_cut)]
        if bounds else [])


@pytest.mark.parametrize("spread", sorted(SPREADS))
def test_warnings_of_a_run_are_those_of_the_per_call_search(case, spread):
    # nothing detected: rod is undefined, and the batch warns once
    _, x, _, model = case
    quiet = x[:50]
    ones = np.ones_like(quiet)
    options = dict(SPREADS[spread], functions=BATCHED_FOLDER)
    result, seen = evaluated(quiet, ones, model, search="batched", **options)
    exhaustive, seen_exhaustive = evaluated(quiet, ones, model,
                                            search="exhaustive", **options)
    assert result.counts == exhaustive.counts
    assert percentages(result) == percentages(exhaustive)
    assert seen == seen_exhaustive and seen


@pytest.mark.parametrize("options", [
    dict(), dict(workers=2, chunk_size=7), dict(backend="dask", workers=2)],
    ids=["this process", "2 processes", "dask"])
def test_batched_without_forms_is_refused_before_any_worker(case, options,
                                                            monkeypatch):
    from qova.backends import base, dask, pool
    from qova.search import driver

    def started(*args, **kwargs):
        raise AssertionError("a worker was started")
    monkeypatch.setattr(driver, "open_backend", started)
    monkeypatch.setattr(base.ThisProcess, "map", started)
    monkeypatch.setattr(pool.KeptPool, "map", started)
    monkeypatch.setattr(dask.DaskBackend, "__init__", started)
    _, x, f, model = case
    with pytest.raises(ValueError, match="search='batched' needs"):
        qova.evaluate(x, f, model, functions=PLAIN_FOLDER, search="batched",
                      **options)


def test_cli_evaluate_with_a_batched_folder_equals_exhaustive(case, qova_cli,
                                                              tmp_path):
    _, x, f, model = case
    qova.save_model_arrays(str(tmp_path / "own.npz"), model)
    np.save(str(tmp_path / "x.npy"), x)
    np.save(str(tmp_path / "f.npy"), f)
    outs = {}
    for search in ("auto", "batched", "exhaustive"):
        for workers in ("1", "2"):
            run_ = qova_cli("evaluate", "own.npz", "x.npy", "f.npy",
                            "--functions", BATCHED_FOLDER, "--json",
                            "--search", search, "--workers", workers)
            assert run_.rc == 0, run_.err
            out = json.loads(run_.out)
            out.pop("tc")
            outs[search, workers] = out
    assert all(out == outs["exhaustive", "1"] for out in outs.values())


def test_cli_refuses_batched_without_forms_in_one_line(case, qova_cli,
                                                       tmp_path):
    _, x, f, model = case
    qova.save_model_arrays(str(tmp_path / "own.npz"), model)
    np.save(str(tmp_path / "x.npy"), x)
    np.save(str(tmp_path / "f.npy"), f)
    run_ = qova_cli("evaluate", "own.npz", "x.npy", "f.npy", "--functions",
                    PLAIN_FOLDER, "--search", "batched", "--workers", "2")
    assert (run_.rc, run_.out) == (2, "")
    assert run_.err.splitlines() == [
        "qova: error: search='batched' needs QOVA_Fit_batch and "
        "QOVA_Derivative_batch beside the model functions, and they have "
        "none"]
