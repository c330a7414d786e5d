"""qova.evaluate spread over processes and a Dask cluster: the same
indicators as one QOVA_RB call over the whole batch, bit for bit."""
import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qova

# Run in a fresh interpreter: this suite's parent conftest binds QOVA_RB to
# test models, and forked workers would inherit that binding.  Each case
# prints the float bit patterns of both results and the warnings each gave.
COMPARE = textwrap.dedent("""
    import json, sys, warnings
    import numpy as np, qova
    from qova import native

    normal = qova.simulate(300, seed=1)
    model = qova.PCAModel().fit(normal)
    faulty, mags = qova.inject(qova.simulate(53, seed=3), 1, 6.0,
                               rows=slice(20, 53))
    quiet = qova.simulate(53, seed=4)
    batches = {
        "faulty": (faulty, mags),
        # flagged samples but no true fault: fdr is 0/0
        "zero magnitudes": (faulty, np.zeros_like(mags)),
        # faulty entries that nothing detects: rod is undefined
        "nothing detected": (quiet, np.ones_like(quiet)),
        "no rows": (faulty[:0], mags[:0]),
    }

    def bits(values):
        return [float(v).hex() for v in values]

    def run(call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            # what starting a cluster may leave behind is not the call's
            warnings.simplefilter("ignore", ResourceWarning)
            result = call()
        return result, sorted("%s: %s" % (w.category.__name__, w.message)
                              for w in caught)

    cases = json.loads(sys.argv[1])
    client = None
    if len(sys.argv) > 2:
        from distributed import Client
        client = Client(sys.argv[2])
    out = {}
    for name, options in cases:
        x, f = batches[name]
        (fdr, far, tc, dr, rod), single = run(
            lambda: native().QOVA_RB(x, f, model))
        if options.pop("client", False):
            options["client"] = client
        calls = []
        options.setdefault("progress", lambda done, total:
                           calls.append([done, total]))
        result, spread = run(lambda: qova.evaluate(x, f, model, **options))
        out[json.dumps([name, options.get("chunk_size"),
                        options.get("backend", "process")])] = dict(
            single=bits([fdr, far, dr, rod]), spread=bits(result[:4]),
            tc=result.tc, warnings=[single, spread], progress=calls)
    print(json.dumps(out))
""")

BATCHES = ["faulty", "zero magnitudes", "nothing detected", "no rows"]
# 53 rows: 1 and 7 do not divide them, 200 is more than all of them
CHUNK_SIZES = [1, 7, None, 200]
PROCESS_CASES = [(name, dict(workers=2, chunk_size=size))
                 for name in BATCHES for size in CHUNK_SIZES]


def key(name, options, backend="process"):
    return json.dumps([name, options.get("chunk_size"), backend])


def compare(cases, *extra):
    """The results of COMPARE for these cases, from a fresh interpreter."""
    proc = subprocess.run(
        [sys.executable, "-c", COMPARE, json.dumps(cases)] + list(extra),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=120,
        cwd=os.path.dirname(os.path.abspath(__file__)))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def process_results():
    return compare(PROCESS_CASES)


@pytest.mark.parametrize("name, options", PROCESS_CASES,
                         ids=["%s-%s" % (n, o["chunk_size"])
                              for n, o in PROCESS_CASES])
def test_process_backend_equals_one_call(process_results, name, options):
    r = process_results[key(name, options)]
    assert r["spread"] == r["single"]
    # the warnings of the whole, once, and none of a chunk's own
    assert r["warnings"][1] == r["warnings"][0]
    assert isinstance(r["tc"], int) and r["tc"] >= 0
    from qova.parallel import plan_chunks
    total = len(plan_chunks(0 if name == "no rows" else 53, 2,
                            options["chunk_size"]))
    assert r["progress"] == [[done, total] for done in range(total + 1)]


def test_expected_warnings_are_there(process_results):
    r = process_results[key("nothing detected", dict(chunk_size=None))]
    assert "RuntimeWarning: no sample was detected: rod is undefined" \
        in r["warnings"][1]
    r = process_results[key("zero magnitudes", dict(chunk_size=None))]
    assert any("invalid value" in w for w in r["warnings"][1])


@pytest.mark.parametrize("m, workers, chunk_size, expected", [
    (10, 2, None, [(0, 2), (2, 4), (4, 6), (6, 8), (8, 10)]),
    (10, 3, 4, [(0, 4), (4, 8), (8, 10)]),
    (3, 8, None, [(0, 1), (1, 2), (2, 3)]),
    (5, 1, 99, [(0, 5)]),
    (0, 4, None, []),
])
def test_chunks_cover_every_row_once(m, workers, chunk_size, expected):
    from qova.parallel import plan_chunks
    assert plan_chunks(m, workers, chunk_size) == expected


@pytest.fixture(scope="module")
def small():
    model = qova.PCAModel().fit(qova.simulate(200, seed=0))
    x, f = qova.inject(qova.simulate(10, seed=1), 0, 5.0)
    return x, f, model


class Unpicklable(qova.PCAModel):
    def __reduce__(self):
        raise pickle.PicklingError("holds an open handle")


@pytest.mark.parametrize("options, error, message", [
    (dict(backend="threads"), ValueError, "backend must be one of"),
    (dict(workers=0), ValueError, "workers must be a positive integer"),
    (dict(workers=2.0), ValueError, "workers must be a positive integer"),
    (dict(workers=True), ValueError, "workers must be a positive integer"),
    (dict(chunk_size=0), ValueError, "chunk_size must be a positive integer"),
    (dict(client=object()), ValueError, "only used with backend='dask'"),
    (dict(progress="yes"), ValueError, "progress must be None, True"),
    (dict(progress="yes", backend="dask"), ValueError, "progress must be"),
])
def test_bad_arguments(small, options, error, message):
    x, f, model = small
    with pytest.raises(error, match=message):
        qova.evaluate(x, f, model, **options)


@pytest.mark.parametrize("backend", ["process", "dask"])
def test_unpicklable_model_is_refused_before_workers_start(small, backend):
    x, f, model = small
    bad = Unpicklable()
    bad.__dict__.update(vars(model))
    with pytest.raises(TypeError, match=r"the model \(a \S*Unpicklable\) "
                                        r"cannot be sent.*open handle"):
        qova.evaluate(x, f, bad, workers=2, backend=backend)


def test_input_faults_are_named_before_anything_starts(small):
    x, f, model = small
    x = x.copy()
    x[3, 2] = np.nan
    with pytest.raises(qova.DataError, match="row 4, column 3"):
        qova.evaluate(x, f, model, workers=2)


def test_a_failing_chunk_raises_in_the_caller(script):
    run = script(textwrap.dedent("""
        import qova
        from qova import native
        model = qova.PCAModel().fit(qova.simulate(200, seed=0))
        x, f = qova.inject(qova.simulate(40, seed=1), 0, 5.0)
        model.sigma = "high"
        errors = []
        for call in (lambda: native().QOVA_RB(x, f, model),
                     lambda: qova.evaluate(x, f, model, workers=2,
                                           chunk_size=5)):
            try:
                call()
            except Exception as exc:
                errors.append("%s: %s" % (type(exc).__name__, exc))
        print(errors[0]); print(errors[1])
    """))
    assert run.rc == 0, run.err
    single, spread = run.out.splitlines()
    assert spread == single and single


def test_workers_are_kept_between_calls_and_survive_failures(script):
    # The same worker processes serve later calls; a failing chunk leaves
    # them usable, a worker that dies is replaced by the next call.
    run = script(textwrap.dedent("""
        import os
        import qova, qova.parallel as parallel
        from qova import native
        model = qova.PCAModel().fit(qova.simulate(200, seed=0))
        x, f = qova.inject(qova.simulate(40, seed=1), 0, 5.0)

        def indicators():
            r = qova.evaluate(x, f, model, workers=2, chunk_size=5)
            return [float(v).hex() for v in (r.fdr, r.far, r.dr, r.rod)]

        class Dies(object):
            # a model that ends the worker which unpickles it
            n_variables = x.shape[1]

            def __reduce__(self):
                return (os._exit, (3,))

        single = native().QOVA_RB(x, f, model)
        single = [float(v).hex() for v in (single[0], single[1], single[3],
                                           single[4])]
        first = indicators()
        pool = parallel._kept_pool["executor"]
        second = indicators()
        print(first == single, second == single,
              parallel._kept_pool["executor"] is pool)
        bad = qova.PCAModel().fit(qova.simulate(200, seed=0))
        bad.sigma = "high"
        try:
            qova.evaluate(x, f, bad, workers=2, chunk_size=5)
        except TypeError:
            pass
        print(indicators() == single, parallel._kept_pool["executor"] is pool)
        try:
            qova.evaluate(x, f, Dies(), workers=2, chunk_size=5)
        except Exception as exc:
            print(type(exc).__name__)
        print(indicators() == single)
        parallel.shutdown()
        print(parallel._kept_pool["executor"] is None)
    """))
    assert run.rc == 0, run.err
    assert run.out.split() == ["True", "True", "True", "True", "True",
                               "BrokenProcessPool", "True", "True"]


# ------------------------------------------------------------------ Dask

@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=":0",
        local_directory=str(tmp_path_factory.mktemp("dask")))
    try:
        yield cluster.scheduler_address
    finally:
        cluster.close()


DASK_CASES = [(name, dict(backend="dask", client=True, chunk_size=size))
              for name, size in [("faulty", 1), ("faulty", None),
                                 ("zero magnitudes", 200),
                                 ("nothing detected", 7), ("no rows", None)]]


# and once on a local cluster that evaluate starts and closes itself
OWN_CLUSTER = ("faulty", dict(backend="dask", workers=2, chunk_size=9))


@pytest.fixture(scope="module")
def dask_results(scheduler):
    return compare(DASK_CASES + [OWN_CLUSTER], scheduler)


@pytest.mark.parametrize("name, options", DASK_CASES + [OWN_CLUSTER],
                         ids=["%s-%s" % (n, o["chunk_size"])
                              for n, o in DASK_CASES] + ["own cluster"])
def test_dask_backend_equals_one_call(dask_results, name, options):
    r = dask_results[key(name, options, "dask")]
    assert r["spread"] == r["single"]
    assert r["warnings"][1] == r["warnings"][0]
    assert r["progress"][-1][0] == r["progress"][-1][1]


# ------------------------------------------------------------------- CLI

@pytest.fixture
def files(tmp_path):
    normal = qova.simulate(300, seed=1)
    qova.PCAModel().fit(normal).save(str(tmp_path / "model.npz"))
    np.savetxt(str(tmp_path / "test.csv"), qova.simulate(60, seed=2),
               delimiter=",")
    faulty, mags = qova.inject(qova.simulate(40, seed=3), [1, 4], 5.0,
                               rows=slice(20, 40))
    faulty, mags2 = qova.inject(faulty, 2, 1.5, rows=slice(0, 10))
    np.save(str(tmp_path / "faulty.npy"), faulty)
    np.save(str(tmp_path / "mags.npy"), mags + mags2)
    return tmp_path


def _without_tc(out):
    result = json.loads(out)
    for row in result.get("rungs", [result]):
        row.pop("tc")
    return result


@pytest.mark.parametrize("args", [
    ["evaluate", "model.npz", "faulty.npy", "mags.npy"],
    ["sweep", "model.npz", "test.csv", "--magnitudes", "2,8"],
])
def test_cli_workers_change_nothing_but_time(qova_cli, files, args):
    one = qova_cli(*(args + ["--json"]))
    three = qova_cli(*(args + ["--json", "--workers", "3"]))
    assert one.rc == three.rc == 0, one.err + three.err
    assert three.err == ""
    assert _without_tc(three.out) == _without_tc(one.out)


def test_cli_scheduler(qova_cli, files, scheduler):
    args = ["evaluate", "model.npz", "faulty.npy", "mags.npy", "--json"]
    local, remote = qova_cli(*args), qova_cli(*(args + ["--scheduler",
                                                        scheduler]))
    assert remote.rc == 0, remote.err
    assert _without_tc(remote.out) == _without_tc(local.out)


def test_diagnose_table_json_and_plot(qova_cli, files):
    pytest.importorskip("matplotlib")
    run = qova_cli("diagnose", "model.npz", "faulty.npy", "mags.npy",
                   "--json")
    assert run.rc == 0, run.err
    d = json.loads(run.out)
    evaluated = json.loads(qova_cli("evaluate", "model.npz", "faulty.npy",
                                    "mags.npy", "--json").out)
    for k in ("fdr", "far", "dr", "rod"):
        assert d[k] == evaluated[k]
    assert d["counts"]["detected"] == len(d["flagged"]) > 0
    assert len(d["spe"]) == 40
    for row in d["flagged"]:
        assert d["spe"][row["sample"] - 1] == row["spe"] > d["sigma"]
        assert len(row["isolated"]) == row["accepted_size"]
    # the two-variable fault of the second half, in columns 2 and 5
    assert [r["faulty"] for r in d["flagged"] if r["sample"] > 20] \
        == [[2, 5]] * sum(r["sample"] > 20 for r in d["flagged"])
    run = qova_cli("diagnose", "model.npz", "faulty.npy", "mags.npy",
                   "--plot", "d.png")
    assert run.rc == 0, run.err
    assert (files / "d.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert run.out.splitlines()[-1] == "plot written to d.png"
    header = next(l for l in run.out.splitlines()
                  if l.split()[:1] == ["sample"]).split()
    assert header == ["sample", "spe", "size", "isolated", "truly", "faulty"]


def test_isolation_categories():
    from qova.plots import isolation_categories
    isolated = np.array([[1, 0, 1, 0]], dtype=float)
    faulty = np.array([[True, True, False, False]])
    assert isolation_categories(isolated > 0, faulty).tolist() == [[1, 2, 3, 0]]


@pytest.mark.parametrize("args, message", [
    (["evaluate", "model.npz", "faulty.npy", "mags.npy", "--workers", "0"],
     "--workers: must be at least 1, not 0"),
    (["sweep", "model.npz", "test.csv", "--workers", "two"],
     "--workers: 'two' is not a whole number"),
    (["diagnose", "model.npz", "faulty.npy", "test.csv"],
     "fault magnitudes have shape (60, 6) but the samples (40, 6)"),
    (["diagnose", "model.npz", "faulty.npy", "mags.npy", "--plot", "d.gif"],
     "must end in .png"),
])
def test_cli_bad_input_is_one_line_exit_2(files, args, message, monkeypatch,
                                          capsys):
    from qova.cli import main
    monkeypatch.chdir(str(files))
    try:
        rc = main(args)
    except SystemExit as exc:
        rc = exc.code
    out, err = capsys.readouterr()
    assert (rc, out) == (2, "")
    assert err.count("\n") == 1 and message in err, err


def test_cli_unreachable_scheduler(files, monkeypatch, capsys):
    pytest.importorskip("distributed")
    from qova import cli
    monkeypatch.chdir(str(files))
    monkeypatch.setattr(cli, "CONNECT_TIMEOUT", 1)
    # a port just released on loopback: nothing listens there
    import socket
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    rc = cli.main(["evaluate", "model.npz", "faulty.npy", "mags.npy",
                   "--scheduler", "tcp://127.0.0.1:%d" % port])
    out, err = capsys.readouterr()
    assert (rc, out) == (2, "")
    assert err.startswith("qova: error: cannot reach the Dask scheduler at "
                          "tcp://127.0.0.1:%d" % port) and err.count("\n") == 1


def test_cli_without_distributed(script, files):
    run = script("import sys; sys.modules['distributed'] = None\n"
                 "from qova.cli import main\n"
                 "sys.exit(main(['evaluate', 'model.npz', 'faulty.npy', "
                 "'mags.npy', '--scheduler', 'tcp://127.0.0.1:1']))")
    assert run.rc == 2
    assert run.err.splitlines() == [
        "qova: error: the dask backend needs dask.distributed, which is not "
        "installed (pip install 'qova-rb[distributed]')"]
