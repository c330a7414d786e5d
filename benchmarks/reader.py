"""Time and peak memory of the text reader on a 100,000 x 52 file, and its
ratio to numpy.loadtxt on the same file.

    python benchmarks/reader.py [--layout tep|csv] [--samples N]
                                [--variables N] [--repeat N] [--data DIR]

Writes the file to a temporary folder, then reads it in a fresh interpreter
per run, once with the reader and once with ``numpy.loadtxt`` (the same
NumPy), and prints the wall times, their ratio (reader / loadtxt, best of
the runs and median), whether both read the same values bit for bit, the
peak of memory allocated by the read (tracemalloc) and the peak resident
size of that interpreter (getrusage, on POSIX) above its size before the
read.

Layouts: ``tep`` (default) tiles the rows of the Tennessee Eastman test
file d00_te.dat (52 variables, whitespace, exponent notation) to N rows;
``csv`` writes random values with 10 significant digits under a header row
of names.  --data defaults to $QOVA_TEP_DIR, else shared/data/tep beside
the repository or beside its folder.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tep_data import default_data  # noqa: E402

CHILD = r"""
import hashlib, json, sys, time, tracemalloc
import numpy as np
from qova.data.readers import read_data
try:
    import resource
    def rss():
        kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return kb * (1 if sys.platform == "darwin" else 1024)
except ImportError:
    def rss():
        return float("nan")
path, reader, traced = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
loadtxt_args = json.loads(sys.argv[4])
if reader == "qova":
    read = lambda: read_data(path).samples
else:
    read = lambda: np.loadtxt(path, **loadtxt_args)
before = rss()
if traced:
    tracemalloc.start()
start = time.perf_counter()
x = read()
seconds = time.perf_counter() - start
peak = tracemalloc.get_traced_memory()[1] if traced else float("nan")
digest = hashlib.sha256(np.ascontiguousarray(x, dtype=float).tobytes())
print(json.dumps(dict(seconds=seconds, shape=list(x.shape), traced=peak,
                      rss_before=before, rss_after=rss(),
                      digest=digest.hexdigest())))
"""


def write_csv(path, samples, variables, seed=0):
    """Random values with 10 significant digits under a row of names; the
    arguments numpy.loadtxt needs for the same file."""
    rng = np.random.RandomState(seed)
    x = rng.standard_normal((samples, variables)) * 10 + 50
    header = ",".join("x%d" % (j + 1) for j in range(variables))
    np.savetxt(path, x, fmt="%.10g", delimiter=",", header=header,
               comments="")
    return dict(delimiter=",", skiprows=1)


def write_tep(path, samples, data):
    """The rows of d00_te.dat repeated to ``samples`` rows, as written."""
    source = os.path.join(data, "d00_te.dat")
    with open(source, "rb") as handle:
        rows = [line for line in handle if line.strip()]
    with open(path, "wb") as handle:
        for start in range(0, samples, len(rows)):
            handle.write(b"".join(rows[:samples - start]))
    return {}


def run(path, reader, traced, loadtxt_args):
    out = subprocess.run([sys.executable, "-c", CHILD, path, reader,
                          "1" if traced else "0", json.dumps(loadtxt_args)],
                         stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--layout", choices=("tep", "csv"), default="tep")
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--variables", type=int, default=None,
                        help="csv only (default 52); tep files have 52")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data", default=default_data(),
                        help="folder of d00_te.dat (tep layout)")
    args = parser.parse_args()
    if args.layout == "tep" and args.variables not in (None, 52):
        parser.error("the tep layout has 52 variables")
    variables = args.variables or 52
    if args.layout == "tep" and not os.path.isfile(
            os.path.join(args.data, "d00_te.dat")):
        parser.error("no d00_te.dat in %s (use --data)" % args.data)
    folder = tempfile.mkdtemp(prefix="qova-reader-")
    path = os.path.join(folder, "samples." + ("dat" if args.layout == "tep"
                                              else "csv"))
    try:
        if args.layout == "tep":
            loadtxt_args = write_tep(path, args.samples, args.data)
        else:
            loadtxt_args = write_csv(path, args.samples, variables)
        size = os.path.getsize(path)
        print("file: %s layout, %d x %d, %.1f MB; NumPy %s, Python %s"
              % (args.layout, args.samples, variables, size / 1e6,
                 np.__version__, sys.version.split()[0]))
        times = {"qova": [], "loadtxt": []}
        digests = {}
        for _ in range(args.repeat):
            # alternated, so that both see the same state of the machine
            for reader in ("qova", "loadtxt"):
                result = run(path, reader, False, loadtxt_args)
                times[reader].append(result["seconds"])
                digests[reader] = result["digest"]
                if reader == "qova":
                    grown = (result["rss_after"] - result["rss_before"]) / 1e6
        traced = run(path, "qova", True, loadtxt_args)["traced"] / 1e6

        def best(reader):
            return min(times[reader])

        def median(reader):
            ordered = sorted(times[reader])
            return ordered[len(ordered) // 2]

        for reader, label in (("qova", "read"), ("loadtxt", "np.loadtxt")):
            print("%s: best %.3f s, median %.3f s of %d runs"
                  % (label, best(reader), median(reader),
                     len(times[reader])))
        print("ratio to np.loadtxt: %.2f (best), %.2f (median)"
              % (best("qova") / best("loadtxt"),
                 median("qova") / median("loadtxt")))
        print("same values as np.loadtxt, bit for bit: %s"
              % ("yes" if digests["qova"] == digests["loadtxt"] else "NO"))
        print("peak allocated by the read (tracemalloc): %.1f MB" % traced)
        print("peak resident size growth during the read: %.1f MB" % grown)
        print("result array: %.1f MB" % (args.samples * variables * 8 / 1e6))
    finally:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
