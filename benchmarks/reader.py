"""Time and peak memory of the text reader on a 100,000 x 52 CSV file.

    python benchmarks/reader.py [--samples N] [--variables N] [--repeat N]

Writes the file to a temporary folder (a header row of names, then values
printed with 10 significant digits), then reads it in a fresh interpreter
per run and prints the wall time, the peak of memory allocated by the read
(tracemalloc) and the peak resident size of that interpreter (getrusage, on
POSIX) above its size before the read.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, sys, time, tracemalloc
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
path, traced = sys.argv[1], sys.argv[2] == "1"
before = rss()
if traced:
    tracemalloc.start()
start = time.perf_counter()
x = read_data(path).samples
seconds = time.perf_counter() - start
peak = tracemalloc.get_traced_memory()[1] if traced else float("nan")
print(json.dumps(dict(seconds=seconds, shape=list(x.shape), traced=peak,
                      rss_before=before, rss_after=rss())))
"""


def write_file(path, samples, variables, seed=0):
    rng = np.random.RandomState(seed)
    x = rng.standard_normal((samples, variables)) * 10 + 50
    header = ",".join("x%d" % (j + 1) for j in range(variables))
    np.savetxt(path, x, fmt="%.10g", delimiter=",", header=header,
               comments="")
    return x


def run(path, traced):
    out = subprocess.run([sys.executable, "-c", CHILD, path,
                          "1" if traced else "0"],
                         stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--variables", type=int, default=52)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qova-reader-")
    path = os.path.join(folder, "samples.csv")
    try:
        expected = write_file(path, args.samples, args.variables)
        size = os.path.getsize(path)
        print("file: %d x %d, %.1f MB" % (args.samples, args.variables,
                                          size / 1e6))
        times = []
        for _ in range(args.repeat):
            result = run(path, traced=False)
            times.append(result["seconds"])
            grown = (result["rss_after"] - result["rss_before"]) / 1e6
        traced = run(path, traced=True)["traced"] / 1e6


        print("read: best %.3f s, median %.3f s of %d runs"
              % (min(times), sorted(times)[len(times) // 2], len(times)))
        print("peak allocated by the read (tracemalloc): %.1f MB" % traced)
        print("peak resident size growth during the read: %.1f MB" % grown)
        print("result array: %.1f MB"
              % (args.samples * args.variables * 8 / 1e6))
    finally:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
