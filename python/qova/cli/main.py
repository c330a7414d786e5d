# PYTHON_ARGCOMPLETE_OK (argcomplete's global completion looks for it here)
"""The ``qova`` command: demo, train, evaluate, sweep, diagnose."""
import argparse
import contextlib
import os
import re
import sys
import warnings

import numpy as np

from ..data.batches import check_batch
from . import check_batched as batched_command
from . import detect as detect_command
from ..backends.dask import MissingDistributed, connect
from ..data.readers import LayoutNote, load_data
from ..data.simulation import FAULT_KINDS, simulate
from ..monitoring.statistics import rates
from ..search.dispatch import SEARCHES, diagnose
from ..evaluation.evaluate import evaluate
from ..search.native import LONG_SEARCH_MESSAGE
from .files import (MODEL_FORMATS, PLOT_FORMATS, input_file, output_file,
                    plot_format, write_atomically)
from ..engine.functions import FunctionsError
from ..evaluation.sweep import sweep
from ..models.autoencoder import AutoencoderModel
from ..models.pca import PCAModel
from ..models.storage import load_model, load_model_file
from ..report.plots import MissingMatplotlib, require_matplotlib
from ..report.text import (describe, detection_fields, diagnosis_text,
                     evaluation_text, fault_start_text, flagged_rows,
                     indicators, isolation_frequency, ladder_text, model_kind,
                     reading, reading_warnings, rungs_json, tied_samples,
                     to_json, warnings_text)
from ..version import __version__

DEMO_TRAIN = 500
DEMO_TEST = 600
DEMO_LADDER = (0.5, 1, 2, 3, 4, 6, 8)
SD_UNIT = "standard deviations"
MODEL_KINDS = {"pca": PCAModel, "autoencoder": AutoencoderModel}
# seconds to wait for a Dask scheduler before giving up on it
CONNECT_TIMEOUT = 10
# the one warning of a long unbounded search, shown while other runtime
# warnings (undefined percentages, shown as n/a) are not
LONG_SEARCH_PREFIX = re.escape(LONG_SEARCH_MESSAGE.split(";")[0])


@contextlib.contextmanager
def _runtime_warnings_off():
    """RuntimeWarnings off but the long-search one: undefined percentages
    are reported as n/a with their reasons, and NumPy's 0/0 warnings would
    only repeat that."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.filterwarnings("always", message=LONG_SEARCH_PREFIX)
        yield


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # one line, no usage block: the usage is one --help away
        self.exit(2, "qova: error: %s (see '%s --help')\n" % (message, self.prog))


# ------------------------------------------------------------ arguments

def _magnitudes(text):
    """'1,2,4' -> [1.0, 2.0, 4.0]; the sweep checks the values."""
    cells = [c.strip() for c in text.split(",")]
    if not any(cells):
        return []
    values = []
    for c in cells:
        try:
            values.append(float(c))
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % c)
    return values


# Column numbers above this are refused as typed, before a range is expanded:
# no process of this kind has that many variables.
MAX_COLUMN = 100000


def _column(text, cell):
    try:
        j = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a column number or a "
                                         "range like 5-7" % cell)
    if j < 1:
        raise argparse.ArgumentTypeError("columns count from 1, not %d" % j)
    if j > MAX_COLUMN:
        raise argparse.ArgumentTypeError("column %d is beyond the largest "
                                         "allowed, %d" % (j, MAX_COLUMN))
    return j


def _variables(text):
    """'1,3,5-7' -> [0, 2, 4, 5, 6]: columns are numbered from 1 here."""
    spans = []
    for c in (c.strip() for c in text.split(",")):
        if not c:
            continue
        lo, sep, hi = c.partition("-")
        first = _column(lo.strip(), c)
        last = _column(hi.strip(), c) if sep else first
        if last < first:
            raise argparse.ArgumentTypeError("range %s runs backwards" % c)
        spans.append((first, last))
    picked = set()
    for first, last in spans:
        picked.update(range(first - 1, last))
    return sorted(picked)


def _positive_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % v)
    return v


def _workers(text):
    """A positive count, or -1 for one worker per core."""
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if v < 1 and v != -1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d (-1: "
                                         "one per core)" % v)
    return v


def _number(text):
    # the model checks the range
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)


def build_parser():
    parser = _Parser(
        prog="qova",
        description="Fault detection and isolation of a multivariate process "
                    "with reconstruction models, evaluated by QOVA_RB.")
    parser.add_argument("--version", action="version",
                        version="qova %s" % __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def shared(p, plot_help):
        p.add_argument("--json", action="store_true",
                       help="print the result as JSON on stdout")
        p.add_argument("--plot", metavar="FILE.png",
                       help=plot_help + " (.png, .pdf or .svg; needs matplotlib)")

    def layout(p):
        group = p.add_mutually_exclusive_group()
        group.add_argument("--transpose", dest="transpose", action="store_true",
                           default=None,
                           help="the data files hold one row per variable: "
                                "turn them to samples by variables")
        group.add_argument("--as-written", dest="transpose",
                           action="store_false",
                           help="read every data file as samples by variables, "
                                "even the Tennessee Eastman training layout")

    demo = sub.add_parser(
        "demo", help="simulate, train, inject faults, evaluate: no file needed",
        description="Train a model on the simulated six-variable process, "
                    "inject single-sensor bias faults into every variable at "
                    "a ladder of magnitudes (%s %s) and evaluate every rung."
                    % (", ".join("%g" % v for v in DEMO_LADDER), SD_UNIT))
    demo.add_argument("--model", choices=sorted(MODEL_KINDS), default="pca")
    demo.add_argument("--seed", type=int, default=0,
                      help="seed of the simulation and training (default 0)")
    shared(demo, "draw the four percentages against the magnitude")
    demo.set_defaults(run=run_demo)

    train = sub.add_parser(
        "train", help="train a model on fault-free samples",
        description="Train a model on fault-free samples (rows) of the process "
                    "variables (columns) and save it as .npz.")
    layout(train)
    train.add_argument("data", metavar="DATA",
                       help="fault-free samples: .csv, .npy, .dat or .txt")
    train.add_argument("--model", choices=sorted(MODEL_KINDS), required=True)
    train.add_argument("-o", "--output", metavar="MODEL.npz", required=True)
    train.add_argument("--variance", type=_number, default=0.9,
                       help="share of variance the components keep (default "
                            "0.9); for the autoencoder it sizes the hidden layer")
    train.add_argument("--components", type=_positive_int,
                       help="number of components (PCA) or hidden units "
                            "(autoencoder); overrides --variance")
    train.add_argument("--seed", type=int, default=0,
                       help="seed of the autoencoder's training (default 0)")
    train.set_defaults(run=run_train)

    def batch_arguments(p):
        layout(p)
        p.add_argument("model", metavar="MODEL.npz")
        p.add_argument("samples", metavar="SAMPLES",
                       help="samples in process units: .csv, .npy, .dat or "
                            ".txt")
        truth = p.add_mutually_exclusive_group(required=True)
        truth.add_argument("magnitudes", metavar="MAGNITUDES", nargs="?",
                           help="true fault magnitude of every entry of "
                                "SAMPLES, same shape; positive marks a "
                                "faulty entry")
        truth.add_argument("--fault-start", type=_positive_int, metavar="N",
                           help="instead of MAGNITUDES: every variable of "
                                "the samples from number N (from 1) on is "
                                "faulty, with magnitude 1; adds the "
                                "detection rate, false alarms before N, the "
                                "delay and the variables isolated most often")

    ev = sub.add_parser(
        "evaluate", help="the five indicators of one batch",
        description="Evaluate one batch of samples with known fault "
                    "magnitudes: fdr, far, dr, rod and tc.")
    batch_arguments(ev)
    shared(ev, "draw every sample's squared prediction error against the "
               "control limit")
    spread(ev)
    functions_argument(ev)
    search_arguments(ev)
    ev.set_defaults(run=run_evaluate)

    sw = sub.add_parser(
        "sweep", help="single-sensor faults at a ladder of magnitudes",
        description="Inject a single-sensor fault into each chosen variable "
                    "of fault-free test samples, at every magnitude of a "
                    "ladder, and evaluate every rung.  Magnitudes are in "
                    "standard deviations of the faulted variable, measured on "
                    "NORMAL_TEST_DATA; the rows are split into one block per "
                    "variable.")
    sw.add_argument("model", metavar="MODEL.npz")
    layout(sw)
    sw.add_argument("normal", metavar="NORMAL_TEST_DATA")
    sw.add_argument("--magnitudes", type=_magnitudes, default=[1, 2, 4, 8],
                    metavar="LIST", help="comma-separated, positive (default "
                                         "1,2,4,8)")
    sw.add_argument("--variables", type=_variables, metavar="LIST",
                    help="columns to fault, from 1, e.g. 1,3,5-7 (default all)")
    sw.add_argument("--fault", choices=FAULT_KINDS, default="bias",
                    help="bias: constant offset; drift: a ramp that reaches "
                         "the magnitude at the end of each block")
    sw.add_argument("--samples", type=_positive_int, metavar="N",
                    help="use only the first N rows per rung")
    shared(sw, "draw the four percentages against the magnitude")
    spread(sw)
    functions_argument(sw)
    search_arguments(sw)
    sw.set_defaults(run=run_sweep)

    dg = sub.add_parser(
        "diagnose", help="what was decided for every sample of one batch",
        description="Evaluate one batch and show every sample: its squared "
                    "prediction error, whether it was flagged, the "
                    "combination size accepted and the variables isolated, "
                    "against the truly faulty ones.")
    batch_arguments(dg)
    shared(dg, "draw the isolation map (samples by variables) above every "
               "sample's squared prediction error")
    functions_argument(dg)
    dg.add_argument("--workers", type=_workers, metavar="N",
                    help="worker processes for the search (default 1: "
                         "this process; -1: one per core)")
    search_arguments(dg)
    dg.set_defaults(run=run_diagnose)

    layout(detect_command.add_parser(sub))
    layout(batched_command.add_parser(sub))
    return parser


def spread(p):
    p.add_argument("--workers", type=_workers, metavar="N",
                   help="worker processes (default 1: this process; -1: one "
                        "per core; with --scheduler, the cluster's workers)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="evaluate on the Dask cluster of this scheduler, "
                        "e.g. tcp://127.0.0.1:8786 (needs dask.distributed)")


def functions_argument(p):
    p.add_argument("--functions", metavar="DIR",
                   help="evaluate with the model functions QOVA_Fit and "
                        "QOVA_Derivative of DIR/QOVA_Fit.py and "
                        "DIR/QOVA_Derivative.py; MODEL.npz may then hold any "
                        "model's seven arrays (default: the reference models' "
                        "functions)")


def _seconds(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not v > 0:
        raise argparse.ArgumentTypeError("must be positive, not %s" % text)
    return v


def search_arguments(p):
    p.add_argument("--search", choices=SEARCHES, default="auto",
                   help="isolation search: auto (default) takes the exact "
                        "native search for a PCA model with the reference "
                        "functions, else your functions' batched forms when "
                        "they have them, else the per-call one; fast takes it "
                        "for any model that declares residual_form() (you "
                        "vouch for your QOVA_Derivative); batched runs "
                        "QOVA_Fit_batch and QOVA_Derivative_batch with "
                        "per-call rechecks; exhaustive calls "
                        "QOVA_Derivative for every combination.  All decide "
                        "the same")
    p.add_argument("--max-size", type=_positive_int, metavar="K",
                   help="stop a sample's search after combinations of K "
                        "variables; such samples are reported as cut")
    p.add_argument("--time-budget", type=_seconds, metavar="SECONDS",
                   help="stop a sample's search after SECONDS; such samples "
                        "are reported as cut")


def _search_options(args):
    return dict(search=args.search, max_size=args.max_size,
                time_budget=args.time_budget)


def _bounds_text(args):
    given = []
    if args.max_size is not None:
        given.append("--max-size %d" % args.max_size)
    if args.time_budget is not None:
        given.append("--time-budget %g" % args.time_budget)
    return " and ".join(given)


def _cut_lines(args, n_cut, samples=None):
    """The lines that say a search was bounded, for the text output."""
    if not n_cut:
        return []
    lines = ["cut: %d flagged sample%s searched only to %s, isolating nothing"
             % (n_cut, "" if n_cut == 1 else "s", _bounds_text(args))]
    if samples:
        lines[0] += ": " + _sample_list(samples)
    lines.append("the indicators come from a bounded search, not the "
                 "exhaustive one")
    return lines


def _sample_list(samples, most=20):
    shown = ",".join("%d" % s for s in samples[:most])
    return shown + (",..." if len(samples) > most else "")


class _SampleBar(object):
    """progress(done, total) of a diagnosis, drawn as a bar by samples."""

    def __init__(self, enabled):
        from ..runtime.progress import Progress
        self.bar = Progress(1, "searching", enabled=enabled)

    def __call__(self, done, total):
        self.bar.total = max(int(total), 1)
        self.bar(done)

    def close(self):
        self.bar.close()


# -------------------------------------------------------------- helpers

def _model(path, functions=None):
    # a file of any model's arrays needs the functions that go with them
    read = load_model if functions is None else load_model_file
    return read(input_file(path, "model file"))


def _data(path, what, args):
    return load_data(input_file(path, what), transpose=args.transpose)


def _run_sweep(model, normal, ladder, variables, kind, samples, json_out,
               plot, title, options=None):
    with _runtime_warnings_off():
        rungs = sweep(normal, ladder, model, variables, kind, samples,
                      progress=False if json_out else None,
                      **(options or {}))
    text = reading(rungs, SD_UNIT)
    if plot:
        from ..report.plots import plot_sweep
        write_atomically(plot, lambda handle: plot_sweep(
            rungs, handle, title, SD_UNIT + " of the faulted variable",
            fmt=plot_format(plot)))
    return rungs, text


class _spread(object):
    """The keywords of ``evaluate`` that --workers and --scheduler ask for;
    a scheduler's client is closed on the way out."""

    def __init__(self, args):
        self.args = args
        self.client = None

    def __enter__(self):
        functions = self.args.functions
        if self.args.scheduler is None:
            return dict(workers=self.args.workers, functions=functions)
        self.client = connect(self.args.scheduler, timeout=CONNECT_TIMEOUT)
        return dict(workers=self.args.workers, backend="dask",
                    client=self.client, functions=functions)

    def __exit__(self, *exc):
        if self.client is not None:
            self.client.close()
        return False


# -------------------------------------------------------------- commands

def _ladder_json(model, rungs, text):
    return dict(model=model_kind(model), n_variables=model.n_variables,
                sigma=model.sigma, rungs=rungs_json(rungs), reading=text)


def run_demo(args):
    output_file(args.plot, PLOT_FORMATS, "plot")
    if args.plot:
        require_matplotlib()
    normal = simulate(DEMO_TRAIN, seed=args.seed)
    test = simulate(DEMO_TEST, seed=args.seed + 1)
    model = MODEL_KINDS[args.model]().fit(normal, **(
        {"seed": args.seed} if args.model == "autoencoder" else {}))
    title = "%s, simulated process: single-sensor bias faults" % (
        "PCA model" if args.model == "pca" else "Autoencoder")
    rungs, text = _run_sweep(model, test, list(DEMO_LADDER), None, "bias",
                             None, args.json, args.plot, title)
    if args.json:
        out = dict(seed=args.seed, fault="bias",
                   magnitude_unit=SD_UNIT + " of the faulted variable",
                   training_samples=DEMO_TRAIN,
                   variables=list(range(1, model.n_variables + 1)))
        out.update(_ladder_json(model, rungs, text))
        print(to_json("demo", out))
        return 0
    print("qova demo: %s of the simulated %d-variable process, trained on %d "
          "fault-free samples;" % (describe(model), model.n_variables,
                                   DEMO_TRAIN))
    print("single-sensor bias faults, each variable in turn, %d samples per "
          "variable at each magnitude." % (DEMO_TEST // model.n_variables))
    print(ladder_text(rungs, text, args.plot))
    return 0


def run_train(args):
    output_file(args.output, MODEL_FORMATS, "model file")
    data = _data(args.data, "data file", args)
    cls = MODEL_KINDS[args.model]
    if args.model == "pca":
        model = cls().fit(data, variance=args.variance,
                          n_components=args.components)
    else:
        hidden = args.components
        if hidden is None:
            hidden = PCAModel().fit(data, variance=args.variance).n_components
        model = cls().fit(data, hidden=hidden, seed=args.seed)
    write_atomically(args.output, model.save)
    print("trained %s on %d samples, control limit %.6g: %s"
          % (describe(model), data.shape[0], model.sigma, args.output))
    return 0


def _batch(args):
    """The samples and their true fault magnitudes: from the magnitudes
    file, or 1.0 on every variable from --fault-start on."""
    samples = _data(args.samples, "samples file", args)
    if args.fault_start is None:
        return samples, _data(args.magnitudes, "magnitudes file", args)
    if args.fault_start > samples.shape[0]:
        raise ValueError("--fault-start %d is after the last of the %d "
                         "samples of %s" % (args.fault_start,
                                            samples.shape[0], args.samples))
    magnitudes = np.zeros(samples.shape)
    magnitudes[args.fault_start - 1:] = 1.0
    return samples, magnitudes


def _readings(d, f, fault_start):
    """What a diagnosis says beyond its indicators: the sentences on what
    cannot be read and, with a fault start, the sample-level detection and
    the variables isolated most often.  Returns (JSON fields, text)."""
    faulty_rows = np.any(f > 0, axis=1)
    false_flags = int(np.count_nonzero(d.flagged & ~faulty_rows))
    notes = reading_warnings(d.counts, float(d.dr), tied_samples(f),
                             false_flags, fault_start)
    fields = dict(fault_start=fault_start, warnings=notes)
    text = []
    if fault_start is not None:
        found = rates(d.flagged, fault_start)
        caught = d.flagged & faulty_rows
        frequency = isolation_frequency(d.isolated, caught)
        fields.update(detection=detection_fields(found),
                      isolation_frequency=frequency)
        text.append(fault_start_text(fault_start, found, frequency,
                                     int(np.count_nonzero(caught))))
    if notes:
        text.append(warnings_text(notes))
    return fields, "\n".join(text)


def _quiet_diagnosis(x, f, model, functions, **search):
    with _runtime_warnings_off():
        return diagnose(x, f, model, functions=functions, **search)


def run_evaluate(args):
    output_file(args.plot, PLOT_FORMATS, "plot")
    if args.fault_start is not None and (args.scheduler is not None or
                                         args.workers not in (None, 1)):
        raise ValueError("--fault-start needs every sample's flag, which "
                         "this process computes: drop --workers and "
                         "--scheduler")
    model = _model(args.model, args.functions)
    samples, magnitudes = _batch(args)
    if args.plot:
        # before the work, so that nothing is spent on a plot that cannot be
        # drawn
        require_matplotlib()
    d = None
    search = _search_options(args)
    if args.fault_start is not None:
        x, f = check_batch(model, samples, magnitudes)
        d = _quiet_diagnosis(x, f, model, args.functions, **search)
        result, counts, n_cut = d.indicators, d.counts, d.n_cut
    else:
        with _spread(args) as options, _runtime_warnings_off():
            result = evaluate(samples, magnitudes, model,
                              progress=False if args.json else None,
                              **dict(options, **search))
        counts, n_cut = result.counts, result.n_cut
    if args.plot:
        from ..report.plots import plot_spe
        if d is not None:
            spe = d.spe
        elif args.functions is None:
            spe = model.spe(samples)
        else:
            # only the model functions know the model's errors
            spe = _quiet_diagnosis(samples, magnitudes, model,
                                   args.functions).spe
        faulty = np.any(magnitudes > 0, axis=1)
        write_atomically(args.plot, lambda handle: plot_spe(
            spe, model.sigma, faulty, handle,
            "%s: %d samples" % (describe(model), samples.shape[0]),
            fmt=plot_format(args.plot)))
    if d is not None:
        fields, extra = _readings(d, magnitudes, args.fault_start)
    else:
        notes = reading_warnings(counts, result.dr, tied_samples(magnitudes))
        fields, extra = dict(fault_start=None, warnings=notes), \
            warnings_text(notes)
    bounded = args.max_size is not None or args.time_budget is not None
    if args.json:
        out = dict(model=model_kind(model), n_samples=samples.shape[0],
                   n_variables=samples.shape[1], sigma=model.sigma)
        out.update(indicators(result, counts))
        out.update(fields)
        if bounded:
            out.update(cut=int(n_cut), bounded=bool(n_cut > 0))
        print(to_json("evaluate", out))
        return 0
    print(evaluation_text(model, samples.shape[0], result, args.plot))
    if extra:
        print(extra)
    for line in _cut_lines(args, n_cut):
        print(line)
    return 0


def run_sweep(args):
    output_file(args.plot, PLOT_FORMATS, "plot")
    model = _model(args.model, args.functions)
    normal = _data(args.normal, "normal test data", args)
    if args.plot:
        require_matplotlib()
    title = "%s: single-sensor %s faults" % (describe(model), args.fault)
    with _spread(args) as options:
        options.update(_search_options(args))
        rungs, text = _run_sweep(model, normal, args.magnitudes,
                                 args.variables, args.fault, args.samples,
                                 args.json, args.plot, title, options)
    cols = args.variables or list(range(model.n_variables))
    if args.json:
        out = dict(fault=args.fault,
                   magnitude_unit=SD_UNIT + " of the faulted variable",
                   variables=[j + 1 for j in cols])
        out.update(_ladder_json(model, rungs, text))
        print(to_json("sweep", out))
        return 0
    print("%s; %s faults in %d variable%s, %d samples per rung."
          % (describe(model), args.fault, len(cols),
             "" if len(cols) == 1 else "s", rungs[0]["samples"]))
    print(ladder_text(rungs, text, args.plot))
    for line in _cut_lines(args, sum(r.get("cut", 0) for r in rungs)):
        print(line)
    return 0


def run_diagnose(args):
    output_file(args.plot, PLOT_FORMATS, "plot")
    model = _model(args.model, args.functions)
    samples, magnitudes = _batch(args)
    # diagnose reports QOVA_RB's own errors for what it is given; the batch
    # is checked here so that a file's fault is named as evaluate names it
    x, f = check_batch(model, samples, magnitudes)
    if args.plot:
        require_matplotlib()
    bar = _SampleBar(False if args.json else None)
    try:
        with _runtime_warnings_off():
            d = diagnose(x, f, model, functions=args.functions,
                         workers=1 if args.workers is None
                         else (os.cpu_count() or 1) if args.workers == -1
                         else args.workers,
                         progress=bar if bar.bar.enabled else None,
                         **_search_options(args))
    finally:
        bar.close()
    faulty = f > 0
    if args.plot:
        from ..report.plots import plot_diagnosis
        write_atomically(args.plot, lambda handle: plot_diagnosis(
            d.spe, model.sigma, d.isolated > 0, faulty, d.flagged, handle,
            "%s: %d samples" % (describe(model), x.shape[0]),
            fmt=plot_format(args.plot)))
    rows = flagged_rows(d, faulty)
    bounded = args.max_size is not None or args.time_budget is not None
    if bounded:
        for r in rows:
            r["cut"] = bool(d.cut[r["sample"] - 1])
    fields, extra = _readings(d, f, args.fault_start)
    if args.json:
        out = dict(model=model_kind(model), n_samples=x.shape[0],
                   n_variables=x.shape[1], sigma=model.sigma)
        out.update(indicators(d.indicators, d.counts))
        out.update(fields)
        out.update(flagged=rows, spe=d.spe)
        if bounded:
            out.update(cut=int(d.n_cut), bounded=bool(d.bounded))
        print(to_json("diagnose", out))
        return 0
    text = diagnosis_text(model, d, rows, args.plot)
    if extra:
        # after the summary, before the table of flagged samples
        head, sep, rest = text.partition("\n\n")
        text = head + "\n" + extra + sep + rest
    print(text)
    for line in _cut_lines(args, d.n_cut,
                           [int(i) + 1 for i in np.flatnonzero(d.cut)]):
        print(line)
    return 0


def _show_notes(original):
    """Layout notes of the data reader as one line each; the long-search
    warning once a command (a sweep's every rung may give it); other
    warnings as usual."""
    shown = []

    def show(message, category, filename, lineno, file=None, line=None):
        if issubclass(category, LayoutNote):
            sys.stderr.write("qova: note: %s\n" % message)
        elif re.match(LONG_SEARCH_PREFIX, str(message)):
            if not shown:
                # on a line of its own, below a progress bar
                sys.stderr.write("\nqova: warning: %s\n" % message)
                shown.append(message)
        else:
            original(message, category, filename, lineno, file, line)
    return show


def _complete(parser):
    """Tab completion by argcomplete when the shell asks for it and the
    package is installed (it is not a dependency)."""
    if "_ARGCOMPLETE" not in os.environ:
        return
    try:
        import argcomplete
    except ImportError:
        return
    argcomplete.autocomplete(parser)


def main(argv=None):
    parser = build_parser()
    _complete(parser)
    args = parser.parse_args(argv)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", LayoutNote)
            warnings.showwarning = _show_notes(warnings.showwarning)
            return args.run(args)
    except BrokenPipeError:
        # The reader went away (qova ... | head): the rest of the output is
        # not wanted; stop quietly, with no error for the flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except (ValueError, OSError, MissingMatplotlib, MissingDistributed,
            FunctionsError) as exc:
        message = str(exc) or type(exc).__name__
        if isinstance(exc, OSError) and exc.filename and exc.strerror:
            message = "%s: %s" % (exc.filename, exc.strerror)
        sys.stderr.write("qova: error: %s\n" % message.splitlines()[0])
        return 2
    except RuntimeError as exc:
        # an installation or environment fault, not the user's input
        sys.stderr.write("qova: error: %s\n" % exc)
        return 1
    except ImportError as exc:
        sys.stderr.write("qova: error: the QOVA_RB module cannot be imported "
                         "(%s); install the project with pip install .\n" % exc)
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("qova: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
