"""A model of its own, with its own model functions, through every front
end: each gives the fdr, far, dr and rod of one QOVA_RB call bit for bit."""
import json
import os
import pickle
import sys
import types

import numpy as np
import pytest

import qova
import qova.parallel
from qova.models import kernels
from own_case import (FOLDER, MAGNITUDES, NAMES, example, percentages,
                      run_oracle)


@pytest.fixture(scope="module")
def case():
    return example()


@pytest.fixture(scope="module")
def oracle():
    return run_oracle()


def test_the_batch_tells_the_functions_apart(case, oracle):
    # the reference functions cannot evaluate this model at all, and the
    # example's percentages are not round numbers
    _, x, f, model = case
    with pytest.raises(Exception):
        qova.native().QOVA_RB(x, f, model)
    fdr, far, dr, rod = (float.fromhex(v) for v in oracle["single"])
    assert 0 < fdr < 100 and 0 < dr < 100, oracle


def test_default_functions_are_the_ones_QOVA_RB_is_bound_to(oracle):
    assert oracle["bound"] == "QOVA_Fit"
    assert oracle["evaluate"] == oracle["single"]
    assert oracle["diagnose"] == oracle["single"]


def _write_files(tmp_path, x, f, model):
    qova.save_model_arrays(str(tmp_path / "own.npz"), model)
    np.save(str(tmp_path / "x.npy"), x)
    np.save(str(tmp_path / "f.npy"), f)


def _cli_json(qova_cli, tmp_path, command, *extra):
    run = qova_cli(command, "own.npz", "x.npy", "f.npy", "--functions",
                   FOLDER, "--json", *extra)
    assert run.rc == 0, run.err
    out = json.loads(run.out)
    return [out["fdr"], out["far"], out["tc"], out["dr"],
            float("nan") if out["rod"] is None else out["rod"]]


FRONT_ENDS = {
    "diagnose": lambda x, f, m, **_: qova.diagnose(
        x, f, m, functions=FOLDER).indicators,
    "evaluate in this process": lambda x, f, m, **_: qova.evaluate(
        x, f, m, functions=FOLDER),
    "evaluate, 2 processes": lambda x, f, m, **_: qova.evaluate(
        x, f, m, workers=2, chunk_size=7, functions=FOLDER),
    "evaluate, 2 processes, by module names": lambda x, f, m, **_:
        qova.evaluate(x, f, m, workers=2, chunk_size=11, functions=NAMES),
    "qova evaluate --functions": lambda x, f, m, cli, tmp: _cli_json(
        cli, tmp, "evaluate", "--workers", "2"),
    "qova diagnose --functions": lambda x, f, m, cli, tmp: _cli_json(
        cli, tmp, "diagnose"),
}


@pytest.mark.parametrize("front_end", sorted(FRONT_ENDS))
def test_every_front_end_equals_one_call(case, oracle, front_end, qova_cli,
                                         tmp_path):
    _, x, f, model = case
    _write_files(tmp_path, x, f, model)
    result = FRONT_ENDS[front_end](x, f, model, cli=qova_cli, tmp=tmp_path)
    assert percentages(result) == oracle["single"]
    # explicit functions serve the call only
    import QOVA_RB
    assert (QOVA_RB.QOVA_Fit, QOVA_RB.QOVA_Derivative) == \
        (kernels.fit, kernels.derivative)


def test_cli_sweep_with_functions_equals_one_call_per_rung(case, oracle,
                                                           qova_cli, tmp_path):
    normal, _, _, model = case
    qova.save_model_arrays(str(tmp_path / "own.npz"), model)
    np.save(str(tmp_path / "normal.npy"), normal)
    run = qova_cli("sweep", "own.npz", "normal.npy", "--functions", FOLDER,
                   "--magnitudes", ",".join("%g" % v for v in MAGNITUDES),
                   "--workers", "2", "--json")
    assert run.rc == 0, run.err
    out = json.loads(run.out)
    assert out["model"] == "own"
    got = [percentages([r["fdr"], r["far"], r["tc"], r["dr"], r["rod"]])
           for r in out["rungs"]]
    assert got == oracle["rungs"]
    text = qova_cli("sweep", "own.npz", "normal.npy", "--functions", FOLDER,
                    "--magnitudes", "4")
    assert text.rc == 0 and text.out.startswith("model of 5 variables"), \
        text.out + text.err


def test_a_reference_model_file_reads_with_or_without_functions(qova_cli,
                                                                tmp_path):
    from spread_cases import write_batch_files
    write_batch_files(tmp_path)
    args = ["evaluate", "model.npz", "faulty.npy", "mags.npy", "--json"]
    plain = qova_cli(*args)
    named = qova_cli(*(args + ["--functions", qova.siblings_path()]))
    assert plain.rc == named.rc == 0, plain.err + named.err
    keep = lambda out: dict((k, v) for k, v in json.loads(out).items()
                            if k != "tc")
    assert keep(named.out) == keep(plain.out)


# ------------------------------------------------------------ one shape

def test_indicators_are_in_QOVA_RB_order_everywhere(case):
    from own_case import FOLDER
    _, x, f, model = case
    assert qova.Indicators._fields == ("fdr", "far", "tc", "dr", "rod")
    fdr, far, tc, dr, rod = qova.evaluate(x, f, model, functions=FOLDER)
    assert isinstance(tc, int) and not isinstance(fdr, int)
    d = qova.diagnose(x, f, model, functions=FOLDER)
    assert type(d.indicators) is qova.Indicators
    assert d.indicators.tc == d.tc and d.indicators.dr == d.dr
    normal, _, _, _ = case
    [row] = qova.sweep(normal, [4.0], model, functions=FOLDER)
    assert list(row) == ["magnitude", "samples", "fdr", "far", "tc", "dr",
                         "rod", "counts"]


class FrameLike(object):
    """What a DataFrame shows QOVA_RB: an array on request, while ``[i]``
    picks a column by its label."""

    def __init__(self, values):
        self.values = np.asarray(values)
        self.shape = self.values.shape

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def __getitem__(self, label):
        raise KeyError(label)


@pytest.mark.parametrize("wrap", [
    FrameLike, lambda a: a.tolist(),
    lambda a: pytest.importorskip("pandas").DataFrame(a)],
    ids=["frame-like", "list", "pandas"])
def test_array_likes_in_every_function(case, oracle, wrap):
    normal, x, f, model = case
    expected = oracle["single"]
    got = [qova.diagnose(wrap(x), wrap(f), model, functions=FOLDER).indicators,
           qova.evaluate(wrap(x), wrap(f), model, functions=FOLDER)]
    assert [percentages(r) for r in got] == [expected, expected]
    rows = qova.sweep(wrap(normal), MAGNITUDES, model, functions=FOLDER)
    assert [percentages([r["fdr"], r["far"], r["tc"], r["dr"], r["rod"]])
            for r in rows] == oracle["rungs"]


def test_workers_default_to_this_process_and_minus_one_to_every_core(case):
    _, x, f, model = case
    qova.parallel.shutdown()
    qova.evaluate(x, f, model, functions=FOLDER)
    qova.sweep(case[0], [4.0], model, functions=FOLDER)
    assert qova.parallel._kept_pool["executor"] is None
    qova.evaluate(x, f, model, functions=FOLDER, workers=-1)
    assert qova.parallel._kept_pool["processes"] == min(os.cpu_count(), 120)
    qova.parallel.shutdown()
    with pytest.raises(ValueError, match="workers must be a positive integer, "
                                         r"-1 \(every core\) or None"):
        qova.evaluate(x, f, model, functions=FOLDER, workers=-2)


def test_sweep_reports_progress_as_done_and_total(case):
    normal, _, _, model = case
    calls = []
    qova.sweep(normal, MAGNITUDES, model, functions=FOLDER,
               progress=lambda done, total: calls.append((done, total)))
    assert calls == [(0, 2), (1, 2), (2, 2)]
    with pytest.raises(ValueError, match="progress must be None, True"):
        qova.sweep(normal, MAGNITUDES, model, progress="yes")


# -------------------------------------------- refused before any worker

class Unpicklable(types.SimpleNamespace):
    def __reduce__(self):
        raise pickle.PicklingError("holds an open handle")


def _a_lambda_bound(monkeypatch):
    import QOVA_RB
    monkeypatch.setattr(QOVA_RB, "QOVA_Fit",
                        lambda x, v1, v2, w1, w2: kernels.fit(x, v1, v2,
                                                              w1, w2))


def _no_workers(monkeypatch):
    """A pool or a cluster that would start fails the test."""
    from qova.backends import pool

    def started(*args, **kwargs):
        raise AssertionError("workers were started")
    monkeypatch.setattr(pool, "_Workers", started)
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        monkeypatch.setattr(distributed, "LocalCluster", started)
    pool.shutdown()


@pytest.mark.parametrize("backend", ["process", "dask"])
@pytest.mark.parametrize("what, functions, error, message", [
    ("model", FOLDER, TypeError,
     r"^the model \(a \S*Unpicklable\) cannot be sent to worker processes, "
     r"as it cannot be pickled: PicklingError: holds an open handle$"),
    ("functions", None, qova.FunctionsError,
     r"^the model function QOVA_Fit \(<function .*<lambda>.*\) cannot be "
     r"imported by worker processes: it is not defined at the top of an "
     r"importable module; name it with functions="),
    ("functions", ("models.own.QOVA_Fit:QOVA_Fit", "no_such_module:f"),
     qova.FunctionsError,
     r"^this process cannot import the model function QOVA_Derivative "
     r"\(f from module no_such_module\): (ModuleNotFound|Import)Error"),
    ("functions", os.path.join(FOLDER, "absent"), qova.FunctionsError,
     r"^the model functions folder \S*absent does not exist$"),
    ("functions", os.path.dirname(FOLDER), qova.FunctionsError,
     r"^the model functions folder \S*models has no QOVA_Fit.py$"),
    ("functions", ("models.own.QOVA_Fit.QOVA_Fit", "x:y"),
     qova.FunctionsError, r"^model functions are named 'module:function'"),
])
def test_what_cannot_travel_is_named_before_any_worker_starts(
        case, monkeypatch, backend, what, functions, error, message):
    if backend == "dask":
        pytest.importorskip("distributed")
    _, x, f, model = case
    if what == "model":
        model = Unpicklable(**vars(model))
    elif functions is None:
        _a_lambda_bound(monkeypatch)
    _no_workers(monkeypatch)
    with pytest.raises(error, match=message) as caught:
        qova.evaluate(x, f, model, workers=2, backend=backend,
                      functions=functions)
    assert "\n" not in str(caught.value)


def _gone(tmp_path):
    # the example's folder, known to this process, then gone from the disk:
    # what a worker on a machine without the files meets
    import shutil
    folder = tmp_path / "gone"
    shutil.copytree(FOLDER, str(folder))
    from qova.engine.functions import resolve
    addresses = resolve(str(folder)).addresses
    shutil.rmtree(str(folder))
    return addresses


def _unknown(tmp_path):
    return tuple((("no_such_module", name, None, None)
                  for name in ("QOVA_Fit", "QOVA_Derivative")))


@pytest.mark.parametrize("addresses, source", [
    # QOVA_Fit by its name is the reference one here: never taken instead
    (_gone, r"QOVA_Fit from \S*gone\S*QOVA_Fit.py\): ImportError: neither "
            r"module QOVA_Fit nor the file holds that source here"),
    (_unknown, r"QOVA_Fit from module no_such_module\): "
               r"(ModuleNotFound|Import)Error"),
])
def test_a_dask_worker_that_cannot_import_the_functions_says_what_it_needs(
        case, tmp_path, addresses, source):
    from qova.backends.dask import DaskBackend
    from qova.search.chunks import EXHAUSTIVE, chunk_counts
    _, x, f, model = case
    with pytest.raises(qova.FunctionsError,
                       match=r"^a Dask worker \(each worker must be able to "
                             r"import the model functions, or read their "
                             r"files\) cannot import the model function "
                             r"QOVA_Fit \(" + source):
        chunk_counts(model, addresses(tmp_path), EXHAUSTIVE,
                     DaskBackend.where, x, f)


def test_cli_plot_of_a_model_of_its_own(case, qova_cli, tmp_path):
    pytest.importorskip("matplotlib")
    _, x, f, model = case
    _write_files(tmp_path, x, f, model)
    run = qova_cli("evaluate", "own.npz", "x.npy", "f.npy", "--functions",
                   FOLDER, "--plot", "spe.png")
    assert run.rc == 0, run.err
    assert (tmp_path / "spe.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert run.out.splitlines()[0] == "model of 5 variables, 120 samples"


def test_cli_names_bad_functions_in_one_line_exit_2(case, qova_cli, tmp_path):
    _, x, f, model = case
    _write_files(tmp_path, x, f, model)
    run = qova_cli("diagnose", "own.npz", "x.npy", "f.npy", "--functions",
                   str(tmp_path))
    assert (run.rc, run.out) == (2, "")
    assert run.err.splitlines() == [
        "qova: error: the model functions folder %s has no QOVA_Fit.py"
        % tmp_path]


# ------------------------------------------------------------ model files

def test_model_arrays_round_trip_with_none_fields(case, tmp_path):
    _, x, f, model = case
    path = str(tmp_path / "own.npz")
    qova.save_model_arrays(path, model)
    stored = np.load(path, allow_pickle=False)
    assert sorted(stored.files) == sorted(["v1", "v2", "w1", "w2", "sigma",
                                           "maxdata", "mindata"])
    assert str(stored["v2"]) == "None" and stored["v2"].dtype.kind == "U"
    back = qova.load_model_arrays(path)
    assert (back.v2, back.w2, back.sigma) == (None, None, model.sigma)
    for name in ("v1", "w1", "maxdata", "mindata"):
        assert np.array_equal(getattr(back, name), getattr(model, name))
    again = pickle.loads(pickle.dumps(back))
    assert percentages(qova.evaluate(x, f, again, functions=FOLDER)) == \
        percentages(qova.evaluate(x, f, model, functions=FOLDER))


@pytest.mark.parametrize("fields, message", [
    (dict(sigma=None), "lacks the field 'sigma'"),
    (dict(v1=np.array([object()], dtype=object)),
     "field 'v1' cannot be read"),
    (dict(maxdata=np.array("None")), "field 'maxdata' must be a 1-d array"),
    (dict(w1=np.array("high")), "field 'w1' must be an array of numbers or "
                                "the marker 'None'"),
])
def test_a_bad_model_arrays_file_names_its_field(case, tmp_path, fields,
                                                 message):
    _, _, _, model = case
    path = str(tmp_path / "own.npz")
    qova.save_model_arrays(path, model)
    content = dict(np.load(path, allow_pickle=False))
    for name, value in fields.items():
        if value is None:
            content.pop(name)
        else:
            content[name] = value
    with open(path, "wb") as handle:
        np.savez(handle, **content)
    with pytest.raises(qova.ModelFileError, match=message):
        qova.load_model_arrays(path)


def test_a_model_without_a_field_is_not_saved(case, tmp_path):
    _, _, _, model = case
    partial = types.SimpleNamespace(**vars(model))
    del partial.sigma
    with pytest.raises(ValueError, match="the model has no field 'sigma'"):
        qova.save_model_arrays(str(tmp_path / "own.npz"), partial)
    assert not (tmp_path / "own.npz").exists()


def test_detect_flags_as_the_detection_test_of_the_module(case):
    """A model of its own is monitored by the squared error of its own
    QOVA_Fit against its sigma: the flags of QOVA_RB's detection pass."""
    _, x, f, model = case
    d = qova.diagnose(x, f, model, functions=FOLDER, search="exhaustive")
    found = qova.detect(x, model, fault_start=51, functions=FOLDER)
    assert found.statistics == ("spe",)
    assert np.array_equal(found.flags["spe"], d.flagged)
    assert found.values["spe"].tobytes() == np.asarray(d.spe).tobytes()
    assert found.confidence is None and "t2" in found.skipped
    with pytest.raises(ValueError, match="reference models only"):
        qova.detect(x, model, functions=FOLDER, confidence=0.95)


def test_cli_detect_with_functions(case, qova_cli, tmp_path):
    _, x, f, model = case
    _write_files(tmp_path, x, f, model)
    run = qova_cli("detect", "own.npz", "x.npy", "--functions", FOLDER,
                   "--fault-start", "51", "--json")
    assert run.rc == 0, run.err
    out = json.loads(run.out, parse_constant=lambda name: 1 / 0)
    flagged = qova.diagnose(x, f, model, functions=FOLDER).flagged
    spe = out["statistics"]["spe"]
    assert out["model"] == "own" and out["confidence"] is None
    assert "confidence" in out["reasons"]
    assert spe["alarms"] == int(flagged.sum())
    assert spe["false_alarms"] == int(flagged[:50].sum())
    text = qova_cli("detect", "own.npz", "x.npy", "--functions", FOLDER)
    assert text.rc == 0 and "its own limit sigma" in text.out
    refused = qova_cli("detect", "own.npz", "x.npy", "--functions", FOLDER,
                       "--confidence", "0.9")
    assert refused.rc == 2 and len(refused.err.splitlines()) == 1
