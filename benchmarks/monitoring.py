"""Monitoring figures of the default PCA model on the Tennessee Eastman files,
beside the published record, and how often its isolation names the root cause.

    python benchmarks/monitoring.py [--data DIR] [--max-size K] [--workers N]
                                    [--json]

Trains qova.PCAModel() with its defaults on the fault-free d00.dat and, for
every test file of the folder (d00_te.dat, d01_te.dat, ... d21_te.dat, the
fault from sample 161 on), prints per statistic (T^2, SPE, either) the
detection rate over samples 161-960 and the false alarms over samples 1-160,
or over all 960 of d00_te, beside the PCA figures this benchmark is commonly
cited with.  Then, for the faults whose root variables are known, it
diagnoses the file with the search bounded to --max-size variables (default
5) and prints the share of the isolated faulty samples that name at least
one root variable and the share of the faulty samples the bound cut.
--data defaults to $QOVA_TEP_DIR, else shared/data/tep beside the
repository or beside its folder.

Needs the installed package (pip install .); CPython 3.6 or newer.
"""
import argparse
import json
import os
import platform
import sys
import time
import warnings

import numpy as np

import qova

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tep_data import default_data  # noqa: E402

# The sample at which every faulty test file's fault starts.
FAULT_START = 161

# Published PCA detection rates (T^2, SPE) in percent, as commonly cited for
# this benchmark, at about 1.4 / 1.6% false alarms on the fault-free set.
PUBLISHED = {1: (99.2, 99.7), 2: (98.0, 98.6), 4: (4.4, 96.2),
             5: (22.5, 25.4), 6: (98.9, 100.0), 7: (91.5, 100.0),
             11: (20.6, 64.4), 14: (84.2, 100.0)}

# Root variables of the faults whose cause sits in a few variables, as
# columns from 1 (XMEAS 1-41, then XMV 1-11 as 42-52).
ROOTS = {
    # A/C feed ratio step: A feed, A and C feed, and their valves
    1: (1, 4, 44, 45),
    # reactor cooling water inlet temperature step: reactor temperature,
    # cooling water outlet temperature, cooling water flow
    4: (9, 21, 51),
    # C header pressure loss: A and C feed, its valve
    7: (4, 45),
    # random variation of the cooling water inlet temperature
    11: (9, 21, 51),
    # reactor cooling water valve sticking
    14: (9, 21, 51),
}


def _files(folder):
    names = ["d00_te.dat"] + ["d%02d_te.dat" % k for k in range(1, 22)]
    return [(int(name[1:3]), name) for name in names
            if os.path.isfile(os.path.join(folder, name))]


def _detection(model, fault, samples):
    start = None if fault == 0 else FAULT_START
    rates = qova.detect(samples, model, fault_start=start).rates
    row = {"file": "d%02d_te" % fault}
    for key, name in (("t2", "t2"), ("spe", "spe"), ("union", "either")):
        rate = rates[key]
        if fault == 0:
            row[name + "_alarms"] = rate.alarm_rate
        else:
            row[name + "_detection"] = rate.detection_rate
            row[name + "_false_alarms"] = rate.false_alarm_rate
    published = PUBLISHED.get(fault)
    row["published_t2"], row["published_spe"] = published or (None, None)
    return row


def _isolation(model, fault, samples, max_size, workers):
    magnitude = np.zeros_like(samples)
    magnitude[FAULT_START - 1:] = 1.0
    begun = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = qova.diagnose(samples, magnitude, model, max_size=max_size,
                          workers=workers, progress=False)
    seconds = time.perf_counter() - begun
    faulty = np.arange(len(samples)) >= FAULT_START - 1
    isolated = d.isolated > 0
    named = isolated[:, [j - 1 for j in ROOTS[fault]]].any(axis=1)
    with_any = faulty & isolated.any(axis=1)
    return {"file": "d%02d_te" % fault,
            "roots": list(ROOTS[fault]),
            "isolated": int(with_any.sum()),
            "root_named": 100.0 * float((named & with_any).sum())
            / max(1, int(with_any.sum())),
            "cut": 100.0 * float((d.cut & faulty).sum()) / int(faulty.sum()),
            "seconds": seconds}


def _cell(value):
    return "-" if value is None else "%.1f" % value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=default_data(),
                        help="folder of d00.dat and the test files")
    parser.add_argument("--max-size", type=int, default=5,
                        help="largest combination the isolation searches "
                             "(default 5)")
    parser.add_argument("--workers", type=int, default=-1,
                        help="worker processes of the isolation (default "
                             "-1, one per core)")
    parser.add_argument("--json", action="store_true",
                        help="print the rows as JSON")
    args = parser.parse_args(argv)
    if args.max_size < 1:
        parser.error("--max-size must be positive")
    if not os.path.isfile(os.path.join(args.data, "d00.dat")):
        parser.error("no d00.dat in %s (use --data)" % args.data)

    qova.native()       # bind QOVA_RB to the reference model functions
    model = qova.PCAModel().fit(
        np.loadtxt(os.path.join(args.data, "d00.dat")).T)
    detection, isolation = [], []
    for fault, name in _files(args.data):
        samples = np.loadtxt(os.path.join(args.data, name))
        detection.append(_detection(model, fault, samples))
        if fault in ROOTS:
            isolation.append(_isolation(model, fault, samples,
                                        args.max_size, args.workers))
    about = {"python": platform.python_version(), "numpy": np.__version__,
             "model": repr(model), "spe_limit": model.limit_method("spe"),
             "max_size": args.max_size}
    if args.json:
        print(json.dumps({"about": about, "detection": detection,
                          "isolation": isolation}, indent=1))
        return 0
    print("CPython %s, NumPy %s; %s" % (about["python"], about["numpy"],
                                        about["model"]))
    print("SPE limit: %s\n" % about["spe_limit"])
    print("| file | T² | SPE | either | published T² / SPE | false alarms "
          "T² / SPE / either |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in detection:
        if "t2_alarms" in row:
            print("| %s (all 960) | - | - | - | - | %s / %s / %s%% |"
                  % (row["file"], _cell(row["t2_alarms"]),
                     _cell(row["spe_alarms"]), _cell(row["either_alarms"])))
            continue
        published = "-" if row["published_t2"] is None else "%s / %s" % (
            _cell(row["published_t2"]), _cell(row["published_spe"]))
        print("| %s | %s%% | %s%% | %s%% | %s | %s / %s / %s%% |"
              % (row["file"], _cell(row["t2_detection"]),
                 _cell(row["spe_detection"]),
                 _cell(row["either_detection"]), published,
                 _cell(row["t2_false_alarms"]),
                 _cell(row["spe_false_alarms"]),
                 _cell(row["either_false_alarms"])))
    if isolation:
        print("\nisolation, max_size=%d:\n" % args.max_size)
        print("| file | root variables | isolated faulty samples | naming a "
              "root | cut | time |")
        print("|---|---|---:|---:|---:|---:|")
        for row in isolation:
            print("| %s | %s | %d | %.1f%% | %.1f%% | %.1f s |"
                  % (row["file"], ", ".join(str(j) for j in row["roots"]),
                     row["isolated"], row["root_named"], row["cut"],
                     row["seconds"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
