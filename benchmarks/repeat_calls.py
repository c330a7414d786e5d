"""Time of repeated small calls over worker processes: what a session that
diagnoses one small batch after another pays per call.

    python benchmarks/repeat_calls.py [--workers 4] [--samples 200]
                                      [--calls 10] [--search exhaustive]

The workload is the PCA reference model on a simulated ten-variable process
(benchmarks/parallel.py's), a batch of --samples samples.  Each front end
(qova.diagnose, qova.evaluate) is called --calls times with --workers
processes; the first call may start the worker processes, the others show
whether they are kept.  Printed: the first call's time and the median and
best of the later ones, in milliseconds, and whether every call's counts
equal the one-process call's.
"""
import argparse
import os
import statistics
import sys
import time

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qova  # noqa: E402
import qova.parallel  # noqa: E402
from parallel import workload  # noqa: E402


def _times(call, calls):
    out = []
    results = []
    for _ in range(calls):
        start = time.perf_counter()
        results.append(call())
        out.append((time.perf_counter() - start) * 1000)
    return out, results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--search", default="exhaustive")
    args = parser.parse_args(argv)
    x, f, model, _ = workload(args.samples)
    alone = qova.diagnose(x, f, model, search=args.search).counts
    print("%s, %d samples, %d workers, %d calls"
          % (qova.__file__, args.samples, args.workers, args.calls))
    fronts = [
        ("diagnose", lambda: qova.diagnose(x, f, model, search=args.search,
                                           workers=args.workers).counts),
        ("evaluate", lambda: qova.evaluate(x, f, model, search=args.search,
                                           workers=args.workers).counts),
    ]
    for name, call in fronts:
        qova.parallel.shutdown()
        times, results = _times(call, args.calls)
        later = times[1:] or times
        print("%-9s first %7.1f ms  later median %7.1f ms  best %7.1f ms  "
              "same counts: %s"
              % (name, times[0], statistics.median(later), min(later),
                 all(r == alone for r in results)))
    qova.parallel.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
