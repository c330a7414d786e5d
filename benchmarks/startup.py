"""Start-up cost of the commands: how much of ``qova diagnose``, ``qova
detect`` and ``qova evaluate`` on d00_te is imports, against NumPy's own.

    python benchmarks/startup.py [--data DIR] [--repeat N] [--json]

Trains a PCA model with ``qova train d00.dat --model pca -o m.npz`` in a
temporary folder, then for each command on d00_te (``--fault-start 161``)
takes the best of --repeat (default 5) runs of:

- numpy: a fresh ``python -c "import numpy"``;
- command: a fresh ``python -m qova COMMAND ...``, output discarded;
- work: the command's own work, ``qova.cli.main.main`` called again in an
  interpreter that has already run it once (so every import it needs is
  loaded): reading, loading the model, evaluating and writing the output.

Every interpreter runs with bytecode caches, as an installed package has
them: written once, to a temporary folder (PYTHONPYCACHEPREFIX, Python 3.8
and newer; beside the sources before), whatever PYTHONDONTWRITEBYTECODE
says, since compiling the package's modules at each start would be timed
instead of importing them.

The ratio is command / (numpy + work): 1 when the command costs no more
than NumPy's import and its own work, the goal being 1.5 at most.  The
modules listed are the heavy optional ones each command left loaded.
--data defaults to $QOVA_TEP_DIR, else shared/data/tep beside the
repository or beside its folder.

Needs the installed package (pip install .); CPython 3.6 or newer.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tep_data import default_data  # noqa: E402

COMMANDS = ("diagnose", "detect", "evaluate")

# Imports that only some features need.
HEAVY = ("scipy", "matplotlib", "dask", "distributed", "pandas",
         "concurrent.futures", "multiprocessing")

# Runs the command once to load what it imports, then times it again; prints
# the best time of the timed runs and the heavy modules left loaded.
_WORK = """
import contextlib, io, json, sys, time
from qova.cli.main import main
args, repeat, heavy = json.loads(sys.argv[1])
def once():
    with contextlib.redirect_stdout(io.StringIO()), \\
            contextlib.redirect_stderr(io.StringIO()):
        start = time.perf_counter()
        main(args)
        return time.perf_counter() - start
once()
best = min(once() for _ in range(repeat))
print(json.dumps([best, [m for m in heavy if m in sys.modules]]))
"""


def _environment(folder):
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPYCACHEPREFIX"] = os.path.join(folder, "bytecode")
    return env


def _best_wall(argv, repeat, cwd):
    best = None
    env = _environment(cwd)
    # the first run writes the bytecode the timed ones read
    subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def _loaded(args, cwd):
    """The heavy modules a fresh run of the command leaves loaded."""
    code = ("import sys\nfrom qova.cli.main import main\n"
            "import contextlib, io\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            "    main(%r)\n"
            "print(' '.join(m for m in %r if m in sys.modules))\n"
            % (list(args), HEAVY))
    out = subprocess.run([sys.executable, "-c", code], cwd=cwd,
                         env=_environment(cwd),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True, check=True).stdout
    return out.split()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=default_data(),
                        help="folder of d00.dat and d00_te.dat")
    parser.add_argument("--repeat", type=int, default=5,
                        help="runs of each measure, the best kept (default 5)")
    parser.add_argument("--json", action="store_true",
                        help="print the rows as JSON")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be positive")
    train = os.path.join(args.data, "d00.dat")
    test = os.path.join(args.data, "d00_te.dat")
    if not (os.path.isfile(train) and os.path.isfile(test)):
        parser.error("no d00.dat and d00_te.dat in %s (use --data)"
                     % args.data)

    python = sys.executable
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([python, "-m", "qova", "train", train, "--model",
                        "pca", "-o", "m.npz"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        numpy = _best_wall([python, "-c", "import numpy"], args.repeat,
                           folder)
        for command in COMMANDS:
            cli = [command, "m.npz", test, "--fault-start", "161"]
            wall = _best_wall([python, "-m", "qova"] + cli, args.repeat,
                              folder)
            out = subprocess.run(
                [python, "-c", _WORK,
                 json.dumps([cli, args.repeat, list(HEAVY)])],
                cwd=folder, env=_environment(folder),
                stdout=subprocess.PIPE, check=True,
                universal_newlines=True).stdout
            work = json.loads(out)[0]
            rows.append(dict(command=command, numpy=numpy, wall=wall,
                             work=work, ratio=wall / (numpy + work),
                             loaded=_loaded(cli, folder)))

    if args.json:
        print(json.dumps(rows, indent=2))
        return 0
    print("%-9s %8s %8s %8s %6s  %s" % ("command", "numpy s", "work s",
                                         "total s", "ratio", "heavy imports"))
    for row in rows:
        print("%-9s %8.3f %8.3f %8.3f %6.2f  %s"
              % (row["command"], row["numpy"], row["work"], row["wall"],
                 row["ratio"], " ".join(row["loaded"]) or "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
