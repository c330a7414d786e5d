"""Which search qova.diagnose and qova.evaluate run, and the bounds of a search:
the native search and the per-call engine decide the same through every
front end, bounded or not; cut samples are marked, counted and said.

Before the Dask tests of the room: its process pools fork from a process
that runs no cluster threads yet."""
import functools
import re
import time
import types
import warnings

import numpy as np
import pytest

import qova
from qova import _search
from qova.search import bounds
from qova.search import choice, per_call
from qova.search import native as fast_search
from qova.models import kernels
from qova.engine.functions import ModelFunctions
from qova.runtime.notices import BoundedSearchWarning, cut_message
from qova.runtime.progress import Progress
from test_fast_search import (assert_same_diagnosis, faulty, native_search,
                              quietly, tep_model,
                              trained)  # noqa: F401  (fixture)
from spread_cases import is_long_search

exhaustive = functools.partial(qova.diagnose, search="exhaustive")

# (variables, components, seed) of the random cases
CASES = [(5, 2, 1), (9, 4, 2), (12, 5, 3), (12, 8, 4)]


def wrapped_fit(x, v1, v2, w1, w2):
    """The reference fit under a name of its own: not the package's."""
    return kernels.fit(x, v1, v2, w1, w2)


def wrapped_derivative(v1, v2, w1, w2, x, combination):
    return kernels.derivative(v1, v2, w1, w2, x, combination)


WRAPPED = ("test_choice_of_search:wrapped_fit",
           "test_choice_of_search:wrapped_derivative")


def plain(model):
    """The model's arrays without the residual-form declaration."""
    return types.SimpleNamespace(**{k: getattr(model, k) for k in (
        "v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")})


def same_fields(a, b):
    """Every field of two diagnoses but tc, cut included."""
    assert a.spe.tobytes() == b.spe.tobytes()
    assert a.flagged.tolist() == b.flagged.tolist()
    assert a.isolated.tobytes() == b.isolated.tobytes()
    assert a.accepted_size.tolist() == b.accepted_size.tolist()
    assert a.cut.tolist() == b.cut.tolist()
    assert a.counts == b.counts
    for name in ("fdr", "far", "dr", "rod"):
        x, y = float(getattr(a, name)), float(getattr(b, name))
        assert x == y or (np.isnan(x) and np.isnan(y)), name


# ------------------------------------------------------------ the choice

@pytest.mark.parametrize("declares,reference,search,expected", [
    (True, True, "auto", "fast"),
    (True, False, "auto", "exhaustive"),
    (True, False, "fast", "fast"),
    (True, True, "exhaustive", "exhaustive"),
    (False, True, "auto", "exhaustive"),
    (False, True, "fast", "exhaustive"),
    (False, False, "fast", "exhaustive"),
])
def test_the_search_chosen(declares, reference, search, expected):
    model = trained(5, 2, 0)[0]
    if not declares:
        model = plain(model)
    pair = (kernels.fit, kernels.derivative) if reference \
        else (wrapped_fit, wrapped_derivative)
    functions = ModelFunctions(pair[0], pair[1], None)
    assert choice.choose(model, functions, search) == expected


@pytest.mark.parametrize("pair", [(kernels.python_fit,
                                   kernels.python_derivative),
                                  (kernels.fit, kernels.derivative)])
def test_both_twins_are_the_reference(pair):
    assert choice.is_reference(*pair)
    assert not choice.is_reference(pair[0], wrapped_derivative)


def test_an_unknown_search_is_refused():
    model, rng = trained(4, 1, 0)
    sample, magnitude = faulty(model, rng, m=2)
    with pytest.raises(ValueError, match="search must be one of"):
        qova.diagnose(sample, magnitude, model, search="quick")
    with pytest.raises(ValueError, match="search must be one of"):
        qova.evaluate(sample, magnitude, model, search="quick")


def test_own_functions_are_searched_per_call_unless_asked(monkeypatch):
    model, rng = trained(6, 2, 5)
    sample, magnitude = faulty(model, rng)
    calls = []
    real = choice.UNITS["fast"].decide
    monkeypatch.setattr(choice.UNITS["fast"], "decide",
                        lambda *a, **k: calls.append(1) or real(*a, **k))
    own = quietly(qova.diagnose, sample, magnitude, model, functions=WRAPPED)
    assert calls == [] and not isinstance(own, fast_search.FastDiagnosis)
    vouched = quietly(qova.diagnose, sample, magnitude, model,
                      functions=WRAPPED, search="fast")
    assert calls == [1]
    same_fields(vouched, own)


# -------------------------------------------- auto against the engine

@pytest.mark.parametrize("n,a,seed", CASES)
def test_diagnose_auto_equals_exhaustive(n, a, seed):
    model, rng = trained(n, a, seed)
    sample, magnitude = faulty(model, rng, m=30)
    auto = quietly(qova.diagnose, sample, magnitude, model)
    assert isinstance(auto, fast_search.FastDiagnosis)
    slow = quietly(exhaustive, sample, magnitude, model)
    assert type(slow) is qova.Diagnosis
    assert_same_diagnosis(auto, slow)
    assert not auto.bounded and auto.n_cut == 0 and slow.counts.cut == 0


@pytest.mark.parametrize("options", [dict(), dict(workers=2),
                                     dict(workers=2, chunk_size=7)])
@pytest.mark.parametrize("n,a,seed", CASES[1:3])
def test_evaluate_auto_equals_exhaustive(n, a, seed, options):
    model, rng = trained(n, a, seed)
    sample, magnitude = faulty(model, rng, m=30)
    auto = quietly(qova.evaluate, sample, magnitude, model, **options)
    slow = quietly(qova.evaluate, sample, magnitude, model,
                   search="exhaustive", **options)
    assert auto[:2] + auto[3:] == slow[:2] + slow[3:]
    assert auto.counts == slow.counts and not auto.bounded


def test_per_call_diagnose_on_workers_equals_one_process():
    model, rng = trained(9, 4, 8)
    sample, magnitude = faulty(model, rng, m=30)
    one = quietly(exhaustive, sample, magnitude, model)
    two = quietly(exhaustive, sample, magnitude, model, workers=2)
    same_fields(two, one)
    bounded = quietly(exhaustive, sample, magnitude, model, workers=2,
                      max_size=2)
    same_fields(bounded, quietly(exhaustive, sample, magnitude, model,
                                 max_size=2))


# ---------------------------------------------------------------- bounds

@pytest.mark.parametrize("max_size", [1, 2, 3])
@pytest.mark.parametrize("n,a,seed", CASES[1:3])
def test_max_size_cuts_alike_on_both_searches(n, a, seed, max_size):
    model, rng = trained(n, a, seed)
    sample, magnitude = faulty(model, rng, m=30)
    full = quietly(exhaustive, sample, magnitude, model)
    with pytest.warns(BoundedSearchWarning, match="were cut") as caught:
        fast = qova.diagnose(sample, magnitude, model, max_size=max_size)
        slow = exhaustive(sample, magnitude, model, max_size=max_size)
    assert sum("were cut" in str(w.message) for w in caught) == 2
    assert [str(w.message) for w in caught
            if w.category is BoundedSearchWarning] \
        == [cut_message(fast.n_cut), cut_message(slow.n_cut)]
    same_fields(fast, slow)
    deep = full.accepted_size > max_size
    assert fast.cut.tolist() == deep.tolist()
    assert fast.n_cut == fast.counts.cut == int(deep.sum()) > 0
    assert fast.bounded
    kept = ~fast.cut
    assert fast.isolated[kept].tobytes() == full.isolated[kept].tobytes()
    assert not fast.isolated[fast.cut].any()
    assert (fast.accepted_size[fast.cut] == 0).all()
    assert fast.flagged[fast.cut].all()
    # a cut sample counts as the engine counts one that accepted no size
    assert fast.counts.detected == full.counts.detected
    assert fast.counts.faulty_entries == full.counts.faulty_entries


def test_a_declaring_model_and_a_plain_one_cut_alike():
    model, rng = trained(9, 4, 6)
    sample, magnitude = faulty(model, rng, m=30)
    fast = quietly(qova.diagnose, sample, magnitude, model, max_size=2)
    slow = quietly(qova.diagnose, sample, magnitude, plain(model),
                   max_size=2)
    same_fields(fast, slow)


@pytest.mark.parametrize("search", ["auto", "exhaustive"])
def test_a_spent_time_budget_cuts_every_searched_sample(search):
    model, rng = trained(9, 4, 7)
    sample, magnitude = faulty(model, rng, m=20)
    full = quietly(exhaustive, sample, magnitude, model)
    cut = quietly(qova.diagnose, sample, magnitude, model, search=search,
                  time_budget=1e-12)
    assert cut.cut.tolist() == (full.accepted_size > 0).tolist()
    assert cut.spe.tobytes() == full.spe.tobytes()
    assert cut.flagged.tolist() == full.flagged.tolist()
    assert not cut.isolated.any()


@pytest.mark.parametrize("options", [dict(), dict(workers=2),
                                     dict(search="exhaustive"),
                                     dict(search="exhaustive", workers=2)])
def test_evaluate_counts_the_cut_samples(options):
    model, rng = trained(9, 4, 9)
    sample, magnitude = faulty(model, rng, m=30)
    d = quietly(qova.diagnose, sample, magnitude, model, max_size=2)
    with pytest.warns(BoundedSearchWarning,
                      match="^%s$" % re.escape(cut_message(d.n_cut))):
        r = qova.evaluate(sample, magnitude, model, max_size=2, **options)
    assert r.counts == d.counts and r.n_cut == d.n_cut > 0 and r.bounded
    assert (r.fdr, r.far, r.dr) == (d.fdr, d.far, d.dr)
    fdr, far, tc, dr, rod = r            # still the five indicators
    assert rod == d.rod


# ------------------------------ samples the native search leaves to the engine

def leave_to_the_engine(reason, monkeypatch, sample, spent=0.0):
    """The batch with samples the native search cannot take: by ``"not
    finite"``, a sample whose scaled row squares past the float range in
    three variables (no size below three accepts it, whatever NumPy's least
    squares make of such values); by
    ``"overflow"``, every native pass reporting too many combinations to
    recheck, after ``spent`` seconds."""
    if reason == "not finite":
        sample = sample.copy()
        sample[0, [2, 5, 7]] = 1e200
    else:
        monkeypatch.setattr(fast_search, "search_sample",
                            lambda *args, **kwargs: ([], 0, "overflow",
                                                     spent))
    return sample


def handed_over(reason, d):
    """The samples ``leave_to_the_engine`` made the native search hand
    over."""
    return [0] if reason == "not finite" else np.flatnonzero(d.flagged)


def counting_namespace(calls):
    """QOVA_RB's names with the reference functions, the derivative
    counting its calls in ``calls``."""
    def derivative(*args):
        calls.append(len(args[-1]))
        return kernels.derivative(*args)
    return dict(vars(qova.native()), QOVA_Fit=kernels.fit,
                QOVA_Derivative=derivative)


@pytest.mark.parametrize("max_size", [1, 2])
@pytest.mark.parametrize("reason", ["not finite", "overflow"])
def test_samples_left_to_the_engine_keep_max_size(monkeypatch, reason,
                                                  max_size):
    model, rng = trained(9, 4, 7)
    sample, magnitude = faulty(model, rng, m=12)
    sample = leave_to_the_engine(reason, monkeypatch, sample)
    calls = []
    fast = quietly(native_search, sample, magnitude, model,
                   max_size=max_size, namespace=counting_namespace(calls))
    slow = quietly(exhaustive, sample, magnitude, model, max_size=max_size)
    # marked and counted as the per-call search marks and counts a cut one
    same_fields(fast, slow)
    assert fast.cut[handed_over(reason, fast)].any()
    assert max(calls) <= max_size


@pytest.mark.parametrize("reason", ["not finite", "overflow"])
def test_samples_left_to_the_engine_keep_the_time_budget(monkeypatch,
                                                         reason):
    # a derivative that takes 5 s for the 2**9 - 1 combinations of one
    # sample: only the budget stops the search, and marks the sample cut
    model, rng = trained(9, 4, 7)
    sample, magnitude = faulty(model, rng, m=12)
    sample = leave_to_the_engine(reason, monkeypatch, sample)

    def slow_derivative(*args):
        time.sleep(0.01)
        return kernels.derivative(*args)
    namespace = dict(vars(qova.native()), QOVA_Fit=kernels.fit,
                     QOVA_Derivative=slow_derivative)
    d = quietly(native_search, sample, magnitude, model,
                time_budget=0.02, namespace=namespace)
    assert d.cut[handed_over(reason, d)].all()


@pytest.mark.parametrize("spent,cut", [(0.0, False), (1001.0, True)])
def test_time_spent_natively_counts_against_the_budget(monkeypatch, spent,
                                                       cut):
    model, rng = trained(9, 4, 7)
    sample, magnitude = faulty(model, rng, m=12)
    leave_to_the_engine("overflow", monkeypatch, sample, spent)
    calls = []
    d = quietly(native_search, sample, magnitude, model,
                time_budget=1000.0, namespace=counting_namespace(calls))
    if cut:
        # every flagged sample stopped before its first combination
        same_fields(d, quietly(exhaustive, sample, magnitude, model,
                               time_budget=1e-12))
        assert d.cut.tolist() == d.flagged.tolist() and calls == []
    else:
        same_fields(d, quietly(exhaustive, sample, magnitude, model))
        assert not d.bounded and calls


@pytest.mark.parametrize("kwargs", [{"max_size": 0}, {"max_size": 2.5},
                                    {"time_budget": 0},
                                    {"time_budget": -1.0}])
def test_bad_bounds_are_refused(kwargs):
    model, rng = trained(4, 1, 0)
    sample, magnitude = faulty(model, rng, m=2)
    for call in (qova.diagnose, exhaustive, qova.evaluate):
        with pytest.raises(ValueError):
            call(sample, magnitude, model, **kwargs)


# ------------------------------------------------- the long-search warning

@pytest.mark.parametrize("search,progress,workers", [
    ("auto", None, 1), ("exhaustive", None, 1), ("exhaustive", "callable", 1),
    ("auto", None, 2), ("exhaustive", None, 2)])
def test_a_long_unbounded_search_warns_once(monkeypatch, search, progress,
                                            workers):
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=12)
    options = dict(search=search, workers=workers)
    if progress:
        options["progress"] = lambda done, total: None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qova.diagnose(sample, magnitude, model, **options)
        qova.diagnose(sample, magnitude, model, max_size=3, **options)
    long = [w for w in caught if "--max-size" in str(w.message)]
    assert len(long) == 1
    assert "max_size or time_budget" in str(long[0].message)
    assert is_long_search(long[0])


def long_warnings(caught):
    return sum(is_long_search(w) for w in caught)


@pytest.mark.parametrize("searched,warns", [(1, True), (2, True),
                                             (3, False)])
def test_the_untouched_engine_warns_by_its_time_per_searched_sample(
        monkeypatch, searched, warns):
    # 10 s for the batch: a sample searched for more than 4 s only if at
    # most two were searched
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=12)
    rows = np.flatnonzero(quietly(exhaustive, sample, magnitude,
                                  model).flagged)[:searched]
    now = [0.0]

    def clock():
        now[0] += 10.0
        return now[0]
    monkeypatch.setattr(per_call, "time", types.SimpleNamespace(
        monotonic=clock, perf_counter=time.perf_counter))
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", 4.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exhaustive(sample[rows], magnitude[rows], model)
    assert long_warnings(caught) == int(warns)


@pytest.mark.parametrize("reason", [None, "not finite", "overflow"])
def test_the_native_search_warns_once_a_pass_took_a_sample_past_it(
        monkeypatch, reason):
    # given as soon as the first native pass returns, not once the batch's
    # passes are done; and once, whichever path each sample takes after
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=12)
    if reason is not None:
        sample = leave_to_the_engine(reason, monkeypatch, sample)
    size_pass = _search.size_pass
    before = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        def watched(*args):
            before.append(long_warnings(caught))
            return size_pass(*args)
        monkeypatch.setattr(_search, "size_pass", watched)
        native_search(sample, magnitude, model)
    assert long_warnings(caught) == 1
    if reason != "overflow":
        assert before[0] == 0 and len(before) > 1 and set(before[1:]) == {1}


def test_the_per_call_search_warns_in_the_middle_of_a_long_sample(
        monkeypatch):
    # given between two model calls of the sample, not once it is done
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=12)
    ends = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        real_engine = bounds.run_engine

        def engine(*args):
            result = real_engine(*args)
            ends.append(long_warnings(caught))
            return result
        monkeypatch.setattr(bounds, "run_engine", engine)
        qova.diagnose(sample, magnitude, model, search="exhaustive",
                      progress=lambda done, total: None)
    assert ends and ends[0] == 1
    assert long_warnings(caught) == 1


@pytest.mark.parametrize("search", ["auto", "exhaustive"])
def test_workers_warn_of_a_long_search_while_they_search(monkeypatch, search):
    # a worker tells as its sample passes the threshold: the warning is
    # given before the first of their results comes back, not with it
    from conftest import counted_before_results
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=24)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        before = counted_before_results(monkeypatch,
                                        lambda: long_warnings(caught))
        qova.diagnose(sample, magnitude, model, search=search, workers=2)
    assert before and before[0] == 1
    assert long_warnings(caught) == 1


@pytest.mark.parametrize("search", ["auto", "exhaustive"])
@pytest.mark.parametrize("workers", [None, 2])
def test_evaluate_warns_once_of_a_long_search(monkeypatch, search, workers):
    # every chunk brings the warning back, from this process or the pool;
    # the threshold is the caller's, not that of workers started before
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=24)
    quietly(qova.evaluate, sample, magnitude, model, workers=workers,
            chunk_size=4, search=search)
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qova.evaluate(sample, magnitude, model, workers=workers,
                      chunk_size=4, search=search)
        assert long_warnings(caught) == 1
        qova.evaluate(sample, magnitude, model, workers=workers,
                      chunk_size=4, search=search, max_size=3)
    assert long_warnings(caught) == 1


# --------------------------------------------------------------- progress

@pytest.mark.parametrize("search", ["auto", "exhaustive"])
def test_diagnose_reports_progress_by_samples(search):
    model, rng = trained(9, 4, 12)
    sample, magnitude = faulty(model, rng, m=15)
    calls = []
    quietly(qova.diagnose, sample, magnitude, model, search=search,
            progress=lambda done, total: calls.append((done, total)))
    total = calls[-1][1]
    assert calls[-1] == (total, total) and total >= 1
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


class Stream(list):
    def isatty(self):
        return True

    def write(self, text):
        self.append(text)

    def flush(self):
        pass


def test_the_bar_shows_rate_and_time_left_within_the_terminal(monkeypatch):
    now = [100.0]
    stream = Stream()
    bar = Progress(200, "searching", stream=stream, clock=lambda: now[0])
    now[0] += 10.0
    assert bar.line(50, now[0]).endswith("50/200 5 samples/s, 0:30 left")
    # the width a terminal of 40 columns gives, as COLUMNS says it
    monkeypatch.setenv("COLUMNS", "40")
    bar(50)
    drawn = stream[-1].lstrip("\r")
    assert len(drawn) == 39 and drawn == bar.line(50, now[0])[:39]
    bar.close()
    assert stream[-1] == "\r" + " " * 39 + "\r"


# ------------------------------------------------------------------- CLI

@pytest.fixture
def batch_files(tmp_path):
    model, rng = trained(9, 4, 14)
    sample, magnitude = faulty(model, rng, m=30)
    path = tmp_path / "model.npz"
    model.save(str(path))
    np.savetxt(str(tmp_path / "x.csv"), sample, delimiter=",")
    np.savetxt(str(tmp_path / "f.csv"), magnitude, delimiter=",")
    full = quietly(exhaustive, sample, magnitude, model)
    return [str(path), str(tmp_path / "x.csv"), str(tmp_path / "f.csv")], \
        full


def _without_tc(text):
    return re.sub(r"tc +\d+ ms", "tc", text)


def test_cli_diagnose_searches_agree(qova_cli, batch_files):
    files, _ = batch_files
    auto = qova_cli("diagnose", *files)
    slow = qova_cli("diagnose", *files, "--search", "exhaustive")
    assert auto.rc == slow.rc == 0
    assert _without_tc(auto.out) == _without_tc(slow.out)
    assert "cut" not in auto.out and auto.err == ""


@pytest.mark.parametrize("command", ["diagnose", "evaluate"])
def test_cli_reports_the_cut_samples(qova_cli, batch_files, command):
    import json
    files, full = batch_files
    deep = np.flatnonzero(full.accepted_size > 2) + 1
    run = qova_cli(command, *files, "--max-size", "2")
    assert run.rc == 0
    assert "cut: %d flagged samples searched only to --max-size 2" \
        % len(deep) in run.out
    assert "the indicators come from a bounded search" in run.out
    if command == "diagnose":
        assert run.out.split("isolating nothing: ")[1].split("\n")[0] \
            == ",".join("%d" % s for s in deep)
    out = json.loads(qova_cli(command, *files, "--max-size", "2",
                              "--json").out)
    assert out["cut"] == len(deep) and out["bounded"] is True
    if command == "diagnose":
        assert [r["sample"] for r in out["flagged"] if r["cut"]] \
            == deep.tolist()


def test_cli_sweep_counts_cut_samples_per_rung(qova_cli, batch_files):
    import json
    files, _ = batch_files
    out = json.loads(qova_cli("sweep", files[0], files[1], "--magnitudes",
                              "8", "--max-size", "1", "--json").out)
    assert all("cut" in rung for rung in out["rungs"])


@pytest.mark.parametrize("args", [["--max-size", "0"],
                                  ["--time-budget", "0"],
                                  ["--time-budget", "soon"],
                                  ["--search", "quick"]])
def test_cli_refuses_bad_search_options(qova_cli, batch_files, args):
    files, _ = batch_files
    run = qova_cli("diagnose", *files, *args)
    assert run.rc == 2 and run.err.startswith("qova: error:")
    assert len(run.err.strip().splitlines()) == 1


# ------------------------------------------------------- Tennessee Eastman

def test_tennessee_eastman_auto_equals_exhaustive_bounded(tep_model):
    folder, model = tep_model
    import os
    sample = np.loadtxt(os.path.join(folder, "d01_te.dat"))[158:172]
    magnitude = np.zeros_like(sample)
    magnitude[:, 0] = 1.0
    for max_size in (2, 3):
        fast = quietly(qova.diagnose, sample, magnitude, model,
                       max_size=max_size)
        slow = quietly(exhaustive, sample, magnitude, model,
                       max_size=max_size)
        same_fields(fast, slow)
        assert fast.n_cut > 0


@pytest.mark.parametrize("call, options", [
    (qova.diagnose, dict()), (qova.diagnose, dict(workers=2)),
    (qova.diagnose, dict(search="exhaustive",
                         progress=lambda done, total: None)),
    (qova.diagnose, dict(search="exhaustive", workers=2)),
    (native_search, dict()), (qova.evaluate, dict()),
    (qova.evaluate, dict(workers=2, chunk_size=4))],
    ids=["fast", "fast-2", "per-call", "per-call-2", "fast_search",
         "evaluate", "evaluate-2"])
def test_the_long_search_warning_names_the_callers_line(monkeypatch, call,
                                                        options):
    # however deep in the search it is given, it points at the user's call
    monkeypatch.setattr(bounds, "LONG_SEARCH_SECONDS", -1.0)
    model, rng = trained(9, 4, 10)
    sample, magnitude = faulty(model, rng, m=12)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(sample, magnitude, model, **options)
    long = [w for w in caught if is_long_search(w)]
    assert [w.filename for w in long] == [__file__]


@pytest.mark.parametrize("left, expected", [
    ("estimate", "50/200 5 samples/s, 0:30 left"),
    ("unknown", "50/200 5 samples/s, time left unknown"),
    # 150 samples left at most 2 s each: at most 5:00, the rate says 0:30
    (2.0, "50/200 5 samples/s, about 0:30 left, at most 5:00"),
    # a bound below the rate's estimate caps it
    (0.1, "50/200 5 samples/s, about 0:15 left, at most 0:15"),
])
def test_the_bar_says_only_what_it_can_know_of_the_time_left(left, expected):
    now = [100.0]
    bar = Progress(200, "searching", stream=Stream(), clock=lambda: now[0],
                   left=left)
    now[0] += 10.0
    assert bar.line(50, now[0]).endswith(expected)


@pytest.mark.parametrize("bounds, said", [
    ({}, "time left unknown"), (dict(max_size=3), " left"),
    (dict(time_budget=0.5), ", at most ")])
def test_a_search_bar_says_what_its_bounds_let_it_know(bounds, said, capsys,
                                                       monkeypatch):
    monkeypatch.setenv("COLUMNS", "200")
    model, rng = trained(9, 4, 14)
    sample, magnitude = faulty(model, rng, m=30)
    qova.diagnose(sample, magnitude, model, progress=True, **bounds)
    err = capsys.readouterr().err
    assert said in err
    if bounds:
        assert "unknown" not in err
    if "time_budget" not in bounds:
        assert "at most" not in err
