"""Whole-call time of qova.diagnose per call against the batched search,
with a user's NumPy PCA-like model that has batched forms.

    python benchmarks/batched.py [--data DIR] [--tep-rows N] [--json]

The model is the README's worked example given batched forms
(tests/package/models/own_batched): per call, its QOVA_Derivative builds the
residual projector and solves a least-squares problem in NumPy.  Cases:

* sim6, sim10, sim22: the simulated process (6 variables) and random linear
  processes of 10 and 22 variables, a PCA model trained on 500 fault-free
  samples, 300 test samples of which 30 % carry a bias of 1 to 8 standard
  deviations on one variable;
* the Tennessee Eastman test files d00_te, d01_te, d02_te and d06_te
  (52 variables, the default PCA model trained on d00.dat): the first
  --tep-rows samples (default 40) from sample 161 on whose search ends by
  size 3, picked with qova.search.native (the per-call path has no bound, and
  a deeper sample costs it hours).

Each case times whole calls of each (the fastest of the runs a side makes
until it has spent a second, at most a thousand), checks that every decision (flags,
accepted sizes, isolated variables, counts, indicators but tc) is the same,
and prints the speed-up.  --data defaults to $QOVA_TEP_DIR, else
shared/data/tep beside the repository or beside its folder.
"""
import argparse
import json
import os
import platform
import sys
import time
import types
import warnings

import numpy as np

import qova
from qova.search.driver import search_by

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tep_data import SEARCH_PCA, default_data  # noqa: E402

FOLDER = os.path.join(HERE, os.pardir, "tests", "package", "models",
                      "own_batched")
TEP_FILES = ["d00_te.dat", "d01_te.dat", "d02_te.dat", "d06_te.dat"]
# The first faulty sample of the Tennessee Eastman test files, from 0.
TEP_FAULT_START = 160


def own_model(pca):
    """The worked example's layout of a fitted qova.PCAModel."""
    return types.SimpleNamespace(v1=pca.v1, v2=None, w1=pca.v2, w2=None,
                                 sigma=pca.sigma, maxdata=pca.maxdata,
                                 mindata=pca.mindata)


def random_process(n, seed, rows):
    rng = np.random.RandomState(seed)
    a = max(2, n // 3)
    mixing = rng.standard_normal((a, n))
    return lambda m: rng.standard_normal((m, a)).dot(mixing) \
        + 0.2 * rng.standard_normal((m, n))


def faulty_batch(test, seed):
    rng = np.random.RandomState(seed)
    m, n = test.shape
    std = test.std(axis=0, ddof=1)
    magnitude = np.zeros_like(test)
    rows = rng.choice(m, int(0.3 * m), replace=False)
    for i in rows:
        j = rng.randint(n)
        magnitude[i, j] = rng.uniform(1, 8) * std[j]
    return test + magnitude, magnitude


def simulated_cases():
    normal = qova.simulate(500, seed=0)
    yield "sim6", normal, qova.simulate(300, seed=1)
    for n in (10, 22):
        draw = random_process(n, n, 800)
        yield "sim%d" % n, draw(500), draw(300)


def same_decisions(a, b):
    return (a.flagged.tolist() == b.flagged.tolist()
            and a.isolated.tobytes() == b.isolated.tobytes()
            and a.accepted_size.tolist() == b.accepted_size.tolist()
            and a.counts == b.counts)


# Each side runs while it has spent under SPENT_S seconds (at least once,
# at most REPEATS times), and its fastest run counts: the machine may be
# shared, and a call of a millisecond needs many runs for one undisturbed.
REPEATS = 1000
SPENT_S = 1.0


def timed(call):
    out, best, spent = None, float("inf"), 0.0
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = call()
        took = time.perf_counter() - start
        best, spent = min(best, took), spent + took
        if spent >= SPENT_S:
            break
    return out, best


def run_case(name, x, f, model):
    slow, t_slow = timed(lambda: qova.diagnose(x, f, model, functions=FOLDER,
                                               search="exhaustive"))
    fast, t_fast = timed(lambda: search_by("batched", x, f, model,
                                           functions=FOLDER))
    return dict(case=name, samples=int(x.shape[0]), variables=int(x.shape[1]),
                flagged=int(fast.counts.detected),
                deepest=int(fast.accepted_size.max()),
                per_call_s=t_slow, batched_s=t_fast,
                speedup=t_slow / t_fast, leaves=int(fast.leaves),
                recomputed=int(fast.recomputed),
                same=bool(same_decisions(slow, fast)))


def tep_cases(folder, rows):
    pca = qova.PCAModel(**SEARCH_PCA).fit(
        qova.load_data(os.path.join(folder, "d00.dat")))
    for name in TEP_FILES:
        x = qova.load_data(os.path.join(folder, name))
        f = np.zeros_like(x)
        f[TEP_FAULT_START:, 0] = 1.0
        x, f = x[TEP_FAULT_START:], f[TEP_FAULT_START:]
        shallow = search_by("fast", x, f, pca, max_size=3)
        keep = np.flatnonzero(~shallow.cut)[:rows]
        yield name[:-4], x[keep], f[keep], own_model(pca)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=default_data(),
                        help="folder of d00.dat and the test files")
    parser.add_argument("--tep-rows", type=int, default=40,
                        help="samples of each Tennessee Eastman file")
    parser.add_argument("--json", action="store_true",
                        help="print the rows as JSON")
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    qova.native()
    results = []
    for name, normal, test in simulated_cases():
        x, f = faulty_batch(test, 7)
        results.append(run_case(name, x, f,
                                own_model(qova.PCAModel().fit(normal))))
    if os.path.isfile(os.path.join(args.data, "d00.dat")):
        for name, x, f, model in tep_cases(args.data, args.tep_rows):
            results.append(run_case(name, x, f, model))
    else:
        sys.stderr.write("no d00.dat in %s: Tennessee Eastman cases skipped\n"
                         % args.data)
    if args.json:
        print(json.dumps(results, indent=2))
        return 0
    print("CPython %s, NumPy %s" % (platform.python_version(),
                                    np.__version__))
    print("%-8s %7s %4s %7s %7s %10s %10s %8s %9s %10s %5s" % (
        "case", "samples", "n", "flagged", "deepest", "per call s",
        "batched s", "speedup", "leaves", "recomputed", "same"))
    for r in results:
        print("%-8s %7d %4d %7d %7d %10.4f %10.4f %7.1fx %9d %10d %5s" % (
            r["case"], r["samples"], r["variables"], r["flagged"],
            r["deepest"], r["per_call_s"], r["batched_s"], r["speedup"],
            r["leaves"], r["recomputed"], r["same"]))
    return 0 if all(r["same"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
