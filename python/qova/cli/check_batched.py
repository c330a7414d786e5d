"""The ``qova check-batched`` command: a model's batched forms against its
per-call forms on a data file, with the largest differences and any
decision they alone would change."""
import math

from ..search.batched import DEFAULT_MARGIN, check
from ..data.readers import load_data
from .files import input_file
from ..models.storage import load_model, load_model_file
from ..report.text import to_json

__all__ = ["add_parser", "run", "check_text"]


def _positive(text):
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % value)
    return value


def add_parser(subparsers):
    """Add ``check-batched`` to the ``qova`` command's subparsers; returns
    it."""
    p = subparsers.add_parser(
        "check-batched",
        help="compare a model's batched forms QOVA_Fit_batch and "
             "QOVA_Derivative_batch with its per-call functions",
        description="Run the batched forms of the model functions against "
                    "the per-call ones on the samples of DATA: the largest "
                    "differences of the reconstructions, the squared "
                    "prediction errors and the indices of every "
                    "combination of the sizes compared, any flag or "
                    "isolation decision the batched values alone would "
                    "change, and a margin that covers what was seen. Exit "
                    "status 1 when a decision would change.")
    p.add_argument("model", metavar="MODEL", help="a model file (.npz)")
    p.add_argument("data", metavar="DATA",
                   help="samples (.csv, .npy, .dat or .txt)")
    p.add_argument("--functions", metavar="DIR",
                   help="the folder of QOVA_Fit.py and QOVA_Derivative.py "
                        "(default: the reference models' functions)")
    p.add_argument("--max-size", type=_positive, default=2, metavar="K",
                   help="compare every combination of 1 to K variables "
                        "(default 2)")
    p.add_argument("--samples", type=_positive, default=20, metavar="N",
                   help="compare the indices on at most N samples, the "
                        "flagged ones first (default 20)")
    p.add_argument("--json", action="store_true",
                   help="print the result as JSON on stdout")
    p.set_defaults(run=run)
    return p


def check_text(report):
    """The report as lines of text."""
    lines = [
        "compared %d samples, combinations of sizes %d to %d"
        % (report.samples, report.sizes[0], report.sizes[-1]),
        "largest difference: reconstruction %.3g (absolute), squared "
        "prediction error %.3g, index %.3g (relative to max(|value|, sigma))"
        % (report.fit_difference, report.spe_difference,
           report.derivative_difference),
    ]
    if report.flag_changes or report.decision_changes:
        lines.append("decisions the batched values alone would change: "
                     "%d flags, %d isolations (samples numbered from 1: %s)"
                     % (len(report.flag_changes),
                        len(report.decision_changes),
                        ", ".join(str(i + 1) for i in sorted(set(
                            report.flag_changes + [s for s, _ in
                                                   report.decision_changes])))
                        [:200]))
    else:
        lines.append("no decision would change")
    if math.isfinite(report.recommended_margin):
        lines.append("recommended margin: %g (default %g)"
                     % (report.recommended_margin, DEFAULT_MARGIN))
    else:
        lines.append("recommended margin: none (a batched value is not "
                     "finite where the per-call one is): do not use these "
                     "batched forms")
    return "\n".join(lines)


def run(args):
    read = load_model if args.functions is None else load_model_file
    model = read(input_file(args.model, "model file"))
    x = load_data(input_file(args.data, "data file"),
                  transpose=getattr(args, "transpose", None))
    report = check(x, model, functions=args.functions,
                   max_size=args.max_size, samples=args.samples)
    if args.json:
        margin = report.recommended_margin
        print(to_json("check-batched", dict(report._asdict(),
                           decision_changes=[list(c) for c in
                                             report.decision_changes],
                           recommended_margin=margin
                           if math.isfinite(margin) else None)))
    else:
        print(check_text(report))
    return 1 if (report.flag_changes or report.decision_changes) else 0
