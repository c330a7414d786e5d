"""Speedup of qova.evaluate over worker processes.

    python benchmarks/parallel.py [--workers 1,2,4,8] [--samples 20000]
                                  [--repeat N] [--backend process|dask] [--json]

The workload is the PCA reference model on a simulated ten-variable process
(three latent variables), trained on 1,000 fault-free samples.  The batch
has --samples samples; 30 % of them carry a single-sensor bias of 1 to 8
standard deviations in a random variable, so about that share is flagged
and searched.

For every worker count the command runs qova.evaluate --repeat times
(default 5) and reports the median wall time, including starting and
stopping the pool; the speedup is the time with one worker (evaluated in
this process, no pool) over the time with N, and the efficiency is the
speedup over N.  Every run's fdr, far, dr and rod are compared with one
QOVA_RB call over the whole batch, bit for bit.

With --backend dask a local cluster of the largest worker count is started
once, outside the timings, and every run uses it through its client.

Needs the installed package (pip install .); CPython 3.6 or newer.
"""
import argparse
import json
import os
import platform
import statistics
import sys
import tempfile
import time

# The model's small matrix products gain nothing from BLAS threads, which
# would only compete with the worker processes; an explicit setting wins.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

import qova  # noqa: E402

N_VARIABLES = 10
FAULT_SHARE = 0.3


def workload(m, seed=0):
    """(fault_sample, fault_magnitude, model, description)."""
    rng = np.random.RandomState(seed)
    mixing = rng.standard_normal((N_VARIABLES, 3))
    centre = rng.uniform(-5.0, 5.0, N_VARIABLES)

    def process(k):
        latent = rng.standard_normal((k, 3)) * [1.0, 0.8, 0.6]
        return centre + latent.dot(mixing.T) \
            + 0.2 * rng.standard_normal((k, N_VARIABLES))

    normal = process(1000)
    model = qova.PCAModel().fit(normal)
    x = process(m)
    std = normal.std(axis=0, ddof=1)
    f = np.zeros_like(x)
    rows = np.flatnonzero(rng.uniform(size=m) < FAULT_SHARE)
    cols = rng.randint(0, N_VARIABLES, rows.size)
    f[rows, cols] = rng.uniform(1.0, 8.0, rows.size) * std[cols]
    flagged = float(np.mean(model.spe(x + f) > model.sigma))
    text = ("PCA model (%d of %d components), m = %d, n = %d; %d faulty "
            "samples, %.1f %% flagged"
            % (model.n_components, N_VARIABLES, m, N_VARIABLES, rows.size,
               100 * flagged))
    return x + f, f, model, text


def bits(values):
    return [float(v).hex() for v in values]


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Speedup of qova.evaluate over worker processes.")
    parser.add_argument("--workers", default="1,2,4,8",
                        help="comma-separated worker counts (default 1,2,4,8)")
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--backend", choices=("process", "dask"),
                        default="process")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    counts = [int(w) for w in args.workers.split(",")]
    if 1 not in counts:
        counts.insert(0, 1)

    x, f, model, text = workload(args.samples)
    sys.stderr.write("... %s\n" % text)
    fdr, far, _, dr, rod = qova.native().QOVA_RB(x, f, model)
    single = bits([fdr, far, dr, rod])

    client = cluster = None
    if args.backend == "dask":
        import distributed
        cluster = distributed.LocalCluster(
            n_workers=max(counts), threads_per_worker=1, processes=True,
            host="127.0.0.1", dashboard_address=":0",
            local_directory=tempfile.gettempdir())
        client = distributed.Client(cluster)

    records = []
    try:
        for workers in counts:
            options = dict(workers=workers, progress=False)
            if client is not None and workers > 1:
                options.update(backend="dask", client=client)
            times = []
            agree = True
            for _ in range(args.repeat):
                start = time.perf_counter()
                result = qova.evaluate(x, f, model, **options)
                times.append(time.perf_counter() - start)
                agree = agree and bits(result[:4]) == single
            records.append(dict(workers=workers, seconds=statistics.median(times),
                                agree=agree))
            sys.stderr.write("... %d worker%s: %.3f s\n"
                             % (workers, "" if workers == 1 else "s",
                                records[-1]["seconds"]))
    finally:
        if client is not None:
            client.close()
            cluster.close()

    base = records[0]["seconds"]
    for r in records:
        r["speedup"] = base / r["seconds"]
        r["efficiency"] = r["speedup"] / r["workers"]
    meta = dict(command=" ".join(["python", "benchmarks/parallel.py"]
                                 + (argv if argv is not None else sys.argv[1:])),
                python=platform.python_version(), numpy=np.__version__,
                cores=os.cpu_count(), backend=args.backend, repeat=args.repeat,
                workload=text)
    if args.json:
        print(json.dumps(dict(meta=meta, runs=records), indent=2))
        return 0
    print("qova.evaluate speedup: %s" % meta["command"])
    print("CPython %s, NumPy %s, %d cores; backend %s; median of %d runs"
          % (meta["python"], meta["numpy"], meta["cores"], args.backend,
             args.repeat))
    print(text)
    print()
    print("%7s %9s %8s %10s  %s" % ("workers", "time s", "speedup",
                                    "efficiency", "indicators"))
    for r in records:
        print("%7d %9.3f %8.2f %10.2f  %s"
              % (r["workers"], r["seconds"], r["speedup"], r["efficiency"],
                 "= one QOVA_RB call" if r["agree"] else "DIFFER"))
    return 0 if all(r["agree"] for r in records) else 1


if __name__ == "__main__":
    sys.exit(main())
