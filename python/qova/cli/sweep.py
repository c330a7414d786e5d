"""The ``qova sweep`` command: single-sensor faults at a ladder of
magnitudes, injected into fault-free test samples."""
import os

from ..data.simulation import FAULT_KINDS
from ..evaluation.sweep import check_sweep
from ..report.plots import require_matplotlib
from ..report.text import describe, ladder_text, to_json
from .arguments import (add_functions, add_json, add_layout, add_plot,
                        add_search, add_spread, magnitudes, positive_int,
                        search_options, variables)
from .command import Command
from .files import PLOT_FORMATS, output_file
from .inputs import read_data, read_model
from .ladder import SD_UNIT, ladder_json, run_ladder
from .output import cut_lines
from .spread import Spread

__all__ = ["COMMAND"]


class Sweep(Command):
    description = ("Inject a single-sensor fault into each chosen variable "
                   "of fault-free test samples, at every magnitude of a "
                   "ladder, and evaluate every rung.  Magnitudes are in "
                   "standard deviations of the faulted variable, measured on "
                   "NORMAL_TEST_DATA; the rows are split into one block per "
                   "variable.")

    def add_arguments(self, p):
        p.add_argument("model", metavar="MODEL.npz")
        add_layout(p)
        p.add_argument("normal", metavar="NORMAL_TEST_DATA")
        p.add_argument("--magnitudes", type=magnitudes, default=[1, 2, 4, 8],
                       metavar="LIST", help="comma-separated, positive "
                                            "(default 1,2,4,8)")
        p.add_argument("--variables", type=variables, metavar="LIST",
                       help="columns to fault, from 1, e.g. 1,3,5-7 (default "
                            "all)")
        p.add_argument("--fault", choices=FAULT_KINDS, default="bias",
                       help="bias: constant offset; drift: a ramp that "
                            "reaches the magnitude at the end of each block")
        p.add_argument("--samples", type=positive_int, metavar="N",
                       help="use only the first N rows per rung")
        add_json(p)
        add_plot(p, "draw the four percentages against the magnitude")
        add_spread(p)
        add_functions(p)
        add_search(p)

    def run(self, args):
        output_file(args.plot, PLOT_FORMATS, "plot")
        model = read_model(args.model, args.functions)
        normal = read_data(args.normal, "normal test data", args, model)
        # a bad ladder is named before a missing plotting library
        check_sweep(model, normal, args.magnitudes, args.variables,
                    args.fault)
        if args.plot:
            require_matplotlib()
        title = "%s on %s: single-sensor %s faults" % (
            describe(model), os.path.basename(str(args.normal)), args.fault)
        with Spread(args) as options:
            options.update(search_options(args))
            rungs, text = run_ladder(model, normal, args.magnitudes,
                                     args.variables, args.fault, args.samples,
                                     args.json, args.plot, title, options)
        cols = args.variables or list(range(model.n_variables))
        if args.json:
            out = dict(fault=args.fault,
                       magnitude_unit=SD_UNIT + " of the faulted variable",
                       variables=[j + 1 for j in cols])
            out.update(ladder_json(model, rungs, text))
            print(to_json("sweep", out))
            return 0
        print("%s; %s faults in %d variable%s, %d samples per rung."
              % (describe(model), args.fault, len(cols),
                 "" if len(cols) == 1 else "s", rungs[0]["samples"]))
        print(ladder_text(rungs, text, args.plot))
        for line in cut_lines(args, sum(r.get("cut", 0) for r in rungs)):
            print(line)
        return 0


COMMAND = Sweep()
