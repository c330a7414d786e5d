"""Time and memory of QOVA_RB against its pure-Python rendering and the bare model calls.

    python benchmarks/run.py [--quick] [--workload a,b,c] [--repeat N] [--json]
                             [--memory rss|tracemalloc|none]

For every workload the command prints

  calls    model calls of one evaluation (QOVA_Fit + QOVA_Derivative)
  L        the limit: the same model calls made from a plain Python loop with
           prebuilt arguments, nothing else
  P        the pure-Python rendering of the body (tests/support/reference_body.py)
  M        the installed QOVA_RB module
  P-L, M-L the harness overhead per model call, in ns: what each costs beyond
           the model functions themselves
  ratio    (M - L) / (P - L): the module's harness as a share of the plain one
  peak     peak memory of one evaluation by P and by M above the baseline of
           the process, in MB

Times are medians of --repeat runs (default 7, 3 with --quick), taken in this
one process and interleaved L, P, M, L, P, M, ... so that drift of the machine
hits all three alike; each is preceded by one untimed warm-up round. On (b)
the linear model's own work dominates, so its overheads are small differences
of large times and can come out within noise, even negative.

Peak memory is measured in a fresh subprocess per workload and implementation,
so that one measurement cannot hide in memory that an earlier one left behind.
With --memory rss (the default) the subprocess reads VmRSS just before the
call, resets the high-water mark by writing "5" to /proc/self/clear_refs, and
reports VmHWM - VmRSS afterwards; this sees every allocation, NumPy's and the
module's own. Where /proc is missing it falls back to ru_maxrss, which cannot
be reset and may then include the setup. With --memory tracemalloc it reports
the traced peak above the traced size before the call instead (NumPy reports
its buffers to tracemalloc; allocations that bypass the Python allocators do
not show). The output names the method used.

Workloads:
  a  null model (prebuilt results), m = 300, n = 10, every sample flagged,
     accepted at size 3 only: 300 + 52,500 model calls
  b  the tests' linear model, m = 2,000, n = 10, 3% of the samples with one
     large sensor fault
  c  null model, deep search: n = 22, one flagged sample, accepted at size 11
     only: about 2.4 million QOVA_Derivative calls; --quick shrinks it to
     n = 16, size 8 (39,202 calls), since the plain rendering alone lists
     about 200 MB of combinations at size 11 of 22

The model functions are installed by rebinding QOVA_RB.QOVA_Fit and
QOVA_RB.QOVA_Derivative (the module looks both up at every call); the same
functions are handed to the pure-Python rendering. QOVA_RB is imported with
tests/module/models/linear on sys.path, since it imports its siblings at load.

Only the standard library and NumPy are needed; CPython 3.6 or newer.
"""
import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTS = os.path.join(ROOT, "tests", "support")
SIBLINGS = os.path.join(ROOT, "tests", "module", "models", "linear")

# The siblings must be importable before QOVA_RB is loaded; the tests' support
# folder provides the pure-Python rendering and the linear model's training.
for _path in (SIBLINGS, TESTS):
    if _path not in sys.path:
        sys.path.insert(0, _path)

# The linear model's tiny matrix products gain nothing from BLAS threads, which
# only add spinning and noise to the timings; an explicit setting still wins.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

import QOVA_RB  # noqa: E402
from linear_model import train_linear_model  # noqa: E402
from QOVA_Derivative import QOVA_Derivative as linear_derivative  # noqa: E402
from QOVA_Fit import QOVA_Fit as linear_fit  # noqa: E402
from reference_body import reference_rb  # noqa: E402

MB = 1024.0 * 1024.0
WORKLOADS = ("a", "b", "c")


def n_choose_k(n, k):
    result = 1
    for i in range(1, k + 1):
        result = result * (n - k + i) // i
    return result


# ---------------------------------------------------------------- workloads

class Workload(object):
    """One call's inputs, its model functions and the calls they receive."""

    def __init__(self, name, title, fault_sample, fault_magnitude, model,
                 fit, derivative, shares_combinations, expected_derivative_calls=None):
        self.name = name
        self.title = title
        self.fault_sample = fault_sample
        self.fault_magnitude = fault_magnitude
        self.model = model
        self.fit = fit
        self.derivative = derivative
        # A null model reads only len(combination), so one array per size can
        # stand for all combinations of that size in the plain loop; that keeps
        # the 2.4 million prebuilt calls of (c) at a few MB of references.
        self.shares_combinations = shares_combinations
        self.expected_derivative_calls = expected_derivative_calls


def null_functions(n, accepted_size):
    """Model functions that return prebuilt results and do no work.

    QOVA_Fit returns a reconstruction far from every scaled sample, so every
    sample is flagged against sigma = 1; QOVA_Derivative answers by the size of
    the combination only: an index of 3 (not below 2 * sigma) below the
    accepted size, 1 at it.
    """
    reconstruction = np.full(n, 10.0)
    rejected = (3.0, None, None, None)
    accepted = (1.0, None, None, None)
    by_size = [None] + [rejected] * n
    by_size[accepted_size] = accepted

    def QOVA_Fit(x, v1, v2, w1, w2):
        return reconstruction

    def QOVA_Derivative(v1, v2, w1, w2, x, combination):
        return by_size[len(combination)]

    return QOVA_Fit, QOVA_Derivative


def null_workload(name, title, m, n, accepted_size, seed):
    rng = np.random.RandomState(seed)
    model = types.SimpleNamespace(
        v1=np.eye(n), v2=np.eye(n), w1=np.zeros(n), w2=np.zeros(n), sigma=1.0,
        maxdata=np.ones(n), mindata=-np.ones(n))
    fault_sample = rng.uniform(-1.0, 1.0, (m, n))
    # One true fault per sample keeps every denominator of the indicators
    # non-zero, so no RuntimeWarning is timed.
    fault_magnitude = np.zeros((m, n))
    fault_magnitude[:, 0] = 1.0
    fit, derivative = null_functions(n, accepted_size)
    calls = m * sum(n_choose_k(n, k) for k in range(1, accepted_size + 1))
    return Workload(name, title, fault_sample, fault_magnitude, model, fit,
                    derivative, True, calls)


def linear_workload(m, n, fault_share, seed):
    model = train_linear_model(n, seed)
    rng = np.random.RandomState(seed + 1)
    span = model.maxdata - model.mindata
    rows = rng.randint(0, model.train.shape[0], size=m)
    fault_sample = model.train[rows] + 0.01 * span * rng.randn(m, n)
    fault_magnitude = np.zeros((m, n))
    faulty = np.flatnonzero(rng.uniform(size=m) < fault_share)
    columns = rng.randint(0, n, size=faulty.size)
    fault_magnitude[faulty, columns] = rng.uniform(0.5, 1.5, faulty.size) * span[columns]
    fault_sample = fault_sample + fault_magnitude
    title = ("linear model, m = %d, n = %d, %d samples with one large sensor fault"
             % (m, n, faulty.size))
    return Workload("b", title, fault_sample, fault_magnitude, model,
                    linear_fit, linear_derivative, False)


def build_workload(name, quick):
    if name == "a":
        return null_workload("a", "null model, m = 300, n = 10, all flagged, accepted at size 3",
                             300, 10, 3, seed=1)
    if name == "b":
        return linear_workload(2000, 10, 0.03, seed=7)
    if name == "c":
        n, size = (16, 8) if quick else (22, 11)
        return null_workload("c", "null model, deep search: m = 1, n = %d, accepted at size %d"
                             % (n, size), 1, n, size, seed=3)
    raise ValueError("unknown workload %r" % name)


# ------------------------------------------------------- the three variants

def scaled_rows(workload):
    fs, model = workload.fault_sample, workload.model
    m = fs.shape[0]
    return ((2 * fs - np.tile(model.maxdata, (m, 1)) - np.tile(model.mindata, (m, 1)))
            / (np.tile(model.maxdata, (m, 1)) - np.tile(model.mindata, (m, 1))))


def prebuilt_calls(workload):
    """The argument tuples of every model call that one evaluation makes.

    They are recorded from the pure-Python rendering, with the sample handed
    over as a row view of the scaled samples, as the module hands it.
    """
    model = workload.model
    v1, v2, w1, w2 = model.v1, model.v2, model.w1, model.w2
    mdata = scaled_rows(workload)
    fit_calls = []
    derivative_calls = []
    shared = {}

    def recording_fit(x, a, b, c, d):
        fit_calls.append((mdata[len(fit_calls), :], v1, v2, w1, w2))
        return workload.fit(x, a, b, c, d)

    def recording_derivative(a, b, c, d, x, combination):
        sample_id = len(fit_calls) - 1
        if workload.shares_combinations:
            key = (sample_id, len(combination))
            arguments = shared.get(key)
            if arguments is None:
                arguments = (v1, v2, w1, w2, mdata[sample_id, :],
                             np.arange(len(combination), dtype=combination.dtype))
                shared[key] = arguments
        else:
            arguments = (v1, v2, w1, w2, mdata[sample_id, :], combination.copy())
        derivative_calls.append(arguments)
        return workload.derivative(a, b, c, d, x, combination)

    reference_rb(workload.fault_sample, workload.fault_magnitude, model,
                 recording_fit, recording_derivative)
    expected = workload.expected_derivative_calls
    if expected is not None and expected != len(derivative_calls):
        raise RuntimeError("workload %s makes %d QOVA_Derivative calls, not %d"
                           % (workload.name, len(derivative_calls), expected))
    return fit_calls, derivative_calls


def limit_runner(workload, fit_calls, derivative_calls):
    fit, derivative = workload.fit, workload.derivative

    def run():
        for arguments in fit_calls:
            fit(*arguments)
        for arguments in derivative_calls:
            derivative(*arguments)
    return run


def install(workload):
    QOVA_RB.QOVA_Fit = workload.fit
    QOVA_RB.QOVA_Derivative = workload.derivative


def python_runner(workload):
    def run():
        return reference_rb(workload.fault_sample, workload.fault_magnitude,
                            workload.model, workload.fit, workload.derivative)
    return run


def module_runner(workload):
    function = QOVA_RB.QOVA_RB

    def run():
        return function(workload.fault_sample, workload.fault_magnitude, workload.model)
    return run


def same_indicators(first, second):
    """fdr, far, dr and rod agree (tc is a clock reading)."""
    for i in (0, 1, 3, 4):
        a, b = float(first[i]), float(second[i])
        if not (a == b or (a != a and b != b)):
            return False
    return True


# ------------------------------------------------------------------- memory

def read_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_high_water_mark():
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except (IOError, OSError):
        return False


def maxrss_bytes():
    import resource
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux reports kB, macOS bytes.
    return peak if sys.platform == "darwin" else peak * 1024


def measure_peak(run, method):
    """Peak memory of run() above what the process holds just before it."""
    gc.collect()
    if method == "tracemalloc":
        import tracemalloc
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        run()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return peak - before, "tracemalloc peak above the traced size before the call"
    if os.path.exists("/proc/self/status"):
        before = read_status("VmRSS")
        if reset_high_water_mark():
            run()
            return (read_status("VmHWM") - before,
                    "peak RSS above RSS before the call (VmHWM reset via /proc/self/clear_refs)")
        run()
        return (read_status("VmHWM") - before,
                "VmHWM above RSS before the call (high-water mark not resettable: includes setup)")
    before = maxrss_bytes()
    run()
    return maxrss_bytes() - before, "growth of ru_maxrss over the call (includes setup if higher)"


def warm_up():
    """Run each implementation once on a tiny input, so that first-use costs
    (lazy imports, caches, traceback objects) are not counted as peak memory."""
    tiny = null_workload("tiny", "", 2, 3, 2, seed=0)
    install(tiny)
    python_runner(tiny)()
    module_runner(tiny)()


def memory_child(spec, method):
    name, implementation, quick = spec.split(":")
    workload = build_workload(name, quick == "1")
    warm_up()
    install(workload)
    run = python_runner(workload) if implementation == "P" else module_runner(workload)
    peak, how = measure_peak(run, method)
    print(json.dumps({"peak_bytes": peak, "method": how}))


def measure_in_subprocess(name, implementation, quick, method):
    command = [sys.executable, os.path.abspath(__file__), "--memory", method,
               "--memory-child", "%s:%s:%d" % (name, implementation, 1 if quick else 0)]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
    out, err = child.communicate()
    if child.returncode != 0:
        return None, "failed: " + (err.strip().splitlines() or ["exit %d" % child.returncode])[-1]
    result = json.loads(out.strip().splitlines()[-1])
    return result["peak_bytes"], result["method"]


# ------------------------------------------------------------------- timing

def time_once(run):
    gc.collect()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def benchmark(name, quick, repeat, memory, progress):
    workload = build_workload(name, quick)
    progress("%s: %s" % (name, workload.title))
    fit_calls, derivative_calls = prebuilt_calls(workload)
    calls = len(fit_calls) + len(derivative_calls)
    install(workload)
    runners = (("L", limit_runner(workload, fit_calls, derivative_calls)),
               ("P", python_runner(workload)),
               ("M", module_runner(workload)))

    results = {}
    for label, run in runners[1:]:
        results[label] = run()
    agree = same_indicators(results["P"], results["M"])

    samples = dict((label, []) for label, _ in runners)
    for round_number in range(repeat + 1):
        for label, run in runners:
            elapsed = time_once(run)
            if round_number > 0:
                samples[label].append(elapsed)
    del fit_calls[:], derivative_calls[:]
    times = dict((label, statistics.median(values)) for label, values in samples.items())

    record = {
        "workload": name,
        "title": workload.title,
        "fit_calls": workload.fault_sample.shape[0],
        "derivative_calls": calls - workload.fault_sample.shape[0],
        "calls": calls,
        "L_s": times["L"], "P_s": times["P"], "M_s": times["M"],
        "P_overhead_ns_per_call": (times["P"] - times["L"]) / calls * 1e9,
        "M_overhead_ns_per_call": (times["M"] - times["L"]) / calls * 1e9,
        "results_agree": agree,
        "P_result": [float(v) for v in results["P"]],
        "M_result": [float(v) for v in results["M"]],
    }
    harness_p = times["P"] - times["L"]
    record["ratio"] = (times["M"] - times["L"]) / harness_p if harness_p > 0 else None
    if memory != "none":
        for label in ("P", "M"):
            progress("%s: peak memory of %s" % (name, label))
            peak, how = measure_in_subprocess(name, label, quick, memory)
            record["%s_peak_bytes" % label] = peak
            record["memory_method"] = how
    return record


# ------------------------------------------------------------------- output

def cell_ms(seconds):
    return "%.1f" % (seconds * 1e3)


def cell_mb(value):
    return "-" if value is None else "%.1f" % (value / MB)


def print_table(records, meta):
    print("QOVA_RB benchmarks: %s" % meta["command"])
    print("CPython %s, NumPy %s, %s; module %s" % (
        meta["python"], meta["numpy"], meta["machine"], meta["module"]))
    print("times: median of %d interleaved runs; overhead = (time - L) / calls"
          % meta["repeat"])
    methods = sorted(set(r.get("memory_method") for r in records if r.get("memory_method")))
    for how in methods:
        print("memory: %s, one fresh subprocess per figure" % how)
    print()
    header = ("wl", "calls", "L ms", "P ms", "M ms", "P-L ns/call", "M-L ns/call",
              "ratio", "peak P MB", "peak M MB")
    rows = []
    for r in records:
        rows.append((
            r["workload"], "{:,}".format(r["calls"]), cell_ms(r["L_s"]), cell_ms(r["P_s"]),
            cell_ms(r["M_s"]), "%.0f" % r["P_overhead_ns_per_call"],
            "%.0f" % r["M_overhead_ns_per_call"],
            "-" if r["ratio"] is None else "%.3f" % r["ratio"],
            cell_mb(r.get("P_peak_bytes")), cell_mb(r.get("M_peak_bytes"))))
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = "  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, w) in enumerate(zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))
    print()
    for r in records:
        print("%s: %s" % (r["workload"], r["title"]))
        print("   %d QOVA_Fit + %d QOVA_Derivative calls" % (r["fit_calls"], r["derivative_calls"]))
        if not r["results_agree"]:
            print("   WARNING: indicators differ: P %r, M %r" % (r["P_result"], r["M_result"]))
        for label in ("P", "M"):
            peak = r.get("%s_peak_bytes" % label, 0)
            if peak is None:
                print("   memory of %s: %s" % (label, r.get("memory_method")))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Time and peak memory of QOVA_RB, its pure-Python rendering "
                    "and the bare model calls.")
    parser.add_argument("--quick", action="store_true",
                        help="fewer repeats and a shallower deep search (c)")
    parser.add_argument("--workload", default=",".join(WORKLOADS),
                        help="comma-separated workloads among a, b, c (default: all)")
    parser.add_argument("--repeat", type=int, default=None,
                        help="timed runs per variant (default 7, 3 with --quick)")
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")
    parser.add_argument("--memory", choices=("rss", "tracemalloc", "none"), default="rss",
                        help="how peak memory is measured (default rss)")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        memory_child(args.memory_child, args.memory)
        return 0

    names = [w.strip() for w in args.workload.split(",") if w.strip()]
    for name in names:
        if name not in WORKLOADS:
            parser.error("unknown workload %r (choose among a, b, c)" % name)
    repeat = args.repeat if args.repeat is not None else (3 if args.quick else 7)
    if repeat < 1:
        parser.error("--repeat must be at least 1")

    def progress(message):
        sys.stderr.write("... %s\n" % message)
        sys.stderr.flush()

    started = time.time()
    records = [benchmark(name, args.quick, repeat, args.memory, progress) for name in names]
    meta = {
        "command": " ".join(["python", "benchmarks/run.py"] + (argv if argv is not None
                                                                 else sys.argv[1:])),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "machine": "%s %s" % (platform.system(), platform.machine()),
        "module": getattr(QOVA_RB, "__file__", "?"),
        "repeat": repeat,
        "quick": args.quick,
        "wall_s": time.time() - started,
    }
    if args.json:
        print(json.dumps({"meta": meta, "workloads": records}, indent=2))
    else:
        print_table(records, meta)
        print("wall time %.0f s" % meta["wall_s"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
