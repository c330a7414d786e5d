"""Time of the whole ``qova diagnose`` with the PCA model, native search against
the per-call one, on the Tennessee Eastman files and on injected faults.

    python benchmarks/diagnose.py [--data DIR] [--workers N] [--slice SECONDS]
                                  [--json]

Trains the default PCA model on d00.dat and saves it; then, for each set,
runs the command ``qova diagnose MODEL SAMPLES MAGNITUDES --json`` (a fresh
interpreter: start-up, reading and output included) with the default search,
which takes the exact native search for this model, and reports its wall
time and cut samples.  The sets: d00_te, d01_te and d02_te unbounded, d06_te
with --max-size 5, and d00_te with simultaneous bias faults of six standard
deviations in k = 2 to 8 variables (the same k columns in every row, chosen
by a seed), unbounded up to k = 5 and with --max-size 5 above.

Combinations are those the exhaustive search evaluates for the same
decisions: for every flagged sample, every combination of the sizes up to
the one accepted (or the bound, for a cut or unaccepted sample).  Their rate
is over the command's time.  The per-call search (``--search exhaustive``)
is timed in this process on the flagged samples taken in order until
--slice seconds (default 20) are spent, and its time for the whole set is
estimated from its time per combination; the table marks estimated rows.

Needs the installed package (pip install .); CPython 3.6 or newer.
"""
import argparse
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import qova

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tep_data import SEARCH_PCA, default_data  # noqa: E402

FILES = [("d00_te.dat", None), ("d01_te.dat", None), ("d02_te.dat", None),
         ("d06_te.dat", 5)]
INJECTED = range(2, 9)
# Injected faults above this many variables are searched to this size.
UNBOUNDED_UP_TO = 5
BIAS_SD = 6.0
FAULT_START = 160       # the test files' faults start after sample 160


def combinations(n, sizes):
    """Combinations the exhaustive search evaluates to reach these sizes."""
    per_size = np.cumsum([0] + [math.comb(n, k) if hasattr(math, "comb")
                                else _comb(n, k) for k in range(1, n + 1)])
    return int(sum(per_size[s] for s in sizes))


def _comb(n, k):
    out = 1
    for i in range(k):
        out = out * (n - i) // (i + 1)
    return out


def sets(folder, normal_test):
    for name, max_size in FILES:
        x = np.loadtxt(os.path.join(folder, name))
        f = np.zeros_like(x)
        if name != "d00_te.dat":
            # the test files do not say which variables are faulty: the
            # first marks the faulty samples, for the counts
            f[FAULT_START:, 0] = 1.0
        yield name, x, f, max_size
    std = normal_test.std(axis=0, ddof=1)
    rng = np.random.RandomState(7)
    for k in INJECTED:
        columns = rng.choice(normal_test.shape[1], k, replace=False)
        x = normal_test.copy()
        f = np.zeros_like(x)
        f[:, columns] = BIAS_SD * std[columns]
        x += f
        yield ("d00_te + bias in %d" % k, x, f,
               None if k <= UNBOUNDED_UP_TO else 5)


def command(model_path, x_path, f_path, max_size, workers):
    args = [sys.executable, "-m", "qova", "diagnose", model_path, x_path,
            f_path, "--json", "--workers", str(workers)]
    if max_size is not None:
        args += ["--max-size", str(max_size)]
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - start, json.loads(done.stdout.decode())


def per_call_slice(x, f, model, d, max_size, seconds):
    """``(seconds per combination, samples timed)`` of the per-call search
    on the flagged samples in order."""
    n = x.shape[1]
    spent, combos, timed = 0.0, 0, 0
    for i in np.flatnonzero(d.flagged):
        size = d.accepted_size[i] or (max_size or n)
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            qova.diagnose(x[i:i + 1], f[i:i + 1], model, search="exhaustive",
                          max_size=max_size)
        spent += time.perf_counter() - start
        combos += combinations(n, [size])
        timed += 1
        if spent > seconds:
            break
    return (spent / combos if combos else 0.0), timed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=default_data(),
                        help="folder of d00.dat and the test files")
    parser.add_argument("--workers", type=int, default=-1,
                        help="worker processes of the native search "
                             "(default -1: one per core)")
    parser.add_argument("--slice", type=float, default=20.0,
                        help="seconds of per-call search per set (default 20)")
    parser.add_argument("--json", action="store_true",
                        help="print the rows as JSON")
    args = parser.parse_args(argv)
    if not os.path.isfile(os.path.join(args.data, "d00.dat")):
        parser.error("no d00.dat in %s (use --data)" % args.data)

    qova.native()
    model = qova.PCAModel(**SEARCH_PCA).fit(
        np.loadtxt(os.path.join(args.data, "d00.dat")).T)
    normal_test = np.loadtxt(os.path.join(args.data, "d00_te.dat"))
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        model_path = os.path.join(scratch, "pca.npz")
        model.save(model_path)
        for name, x, f, max_size in sets(args.data, normal_test):
            x_path = os.path.join(scratch, "x.npy")
            f_path = os.path.join(scratch, "f.npy")
            np.save(x_path, x)
            np.save(f_path, f)
            seconds, out = command(model_path, x_path, f_path, max_size,
                                   args.workers)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                d = qova.diagnose(x, f, model, max_size=max_size,
                                  workers=max(1, args.workers if
                                              args.workers > 0 else
                                              (os.cpu_count() or 1)))
            n = x.shape[1]
            sizes = [d.accepted_size[i] or (max_size or n)
                     for i in np.flatnonzero(d.flagged)]
            total = combinations(n, sizes)
            per_combo, timed = per_call_slice(x, f, model, d, max_size,
                                              args.slice)
            flagged = int(d.flagged.sum())
            rows.append({
                "set": name, "max_size": max_size, "flagged": flagged,
                "cut": int(out.get("cut", 0)),
                "deepest": int(d.accepted_size.max()),
                "combinations": total,
                "native_seconds": round(seconds, 2),
                "native_per_second": float("%.3g" % (total / seconds)),
                "per_call_seconds": float("%.4g" % (per_combo * total)),
                "per_call_estimated": timed < flagged,
                "per_call_per_second": float("%.3g" % (1 / per_combo))
                if per_combo else None})
            print_row(rows[-1], args.json)
    if args.json:
        print(json.dumps({"python": platform.python_version(),
                          "workers": args.workers, "rows": rows}, indent=1))


HEADER = "%-20s %4s %7s %4s %5s %14s %9s %10s %12s %10s" % (
    "set", "max", "flagged", "cut", "deep", "combinations", "native s",
    "native/s", "per-call s", "per-call/s")


def print_row(row, quiet):
    if quiet:
        return
    if print_row.first:
        print(HEADER)
        print_row.first = False
    print("%-20s %4s %7d %4d %5d %14d %9.2f %10.3g %11.4g%s %10.3g" % (
        row["set"], row["max_size"] or "-", row["flagged"], row["cut"],
        row["deepest"], row["combinations"], row["native_seconds"],
        row["native_per_second"], row["per_call_seconds"],
        "*" if row["per_call_estimated"] else " ",
        row["per_call_per_second"] or 0))
    sys.stdout.flush()


print_row.first = True

if __name__ == "__main__":
    main()
