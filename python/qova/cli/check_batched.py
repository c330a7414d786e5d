"""The ``qova check-batched`` command: a model's batched forms against its
per-call forms on a data file, with the largest differences and any
decision they alone would change."""
import math

from ..report.text import to_json
from ..search.batched import DEFAULT_MARGIN, check
from .arguments import (add_json, add_layout, add_model_and_data,
                        positive_int)
from .command import Command
from .inputs import read_data, read_model

__all__ = ["COMMAND", "check_text"]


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


class CheckBatched(Command):
    description = ("Run the batched forms of the model functions against "
                   "the per-call ones on the samples of DATA: the largest "
                   "differences of the reconstructions, the squared "
                   "prediction errors and the indices of every "
                   "combination of the sizes compared, any flag or "
                   "isolation decision the batched values alone would "
                   "change, and a margin that covers what was seen. Exit "
                   "status 1 when a decision would change.")

    def add_arguments(self, p):
        add_model_and_data(p, "samples (.csv, .npy, .dat or .txt)")
        p.add_argument("--functions", metavar="DIR",
                       help="the folder of QOVA_Fit.py and QOVA_Derivative.py "
                            "(default: the reference models' functions)")
        p.add_argument("--max-size", type=positive_int, default=2,
                       metavar="K",
                       help="compare every combination of 1 to K variables "
                            "(default 2)")
        p.add_argument("--samples", type=positive_int, default=20,
                       metavar="N",
                       help="compare the indices on at most N samples, the "
                            "flagged ones first (default 20)")
        add_json(p)
        add_layout(p)

    def run(self, args):
        model = read_model(args.model, args.functions)
        x = read_data(args.data, "data file", args, model)
        # to name the sample a model function of the user's fails on
        args.batch = (x, model)
        report = check(x, model, functions=args.functions,
                       max_size=args.max_size, samples=args.samples)
        if args.json:
            margin = report.recommended_margin
            print(to_json("check-batched", dict(
                report._asdict(),
                decision_changes=[list(c) for c in report.decision_changes],
                recommended_margin=margin if math.isfinite(margin)
                else None)))
        else:
            print(check_text(report))
        return 1 if (report.flag_changes or report.decision_changes) else 0


COMMAND = CheckBatched()
