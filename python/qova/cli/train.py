"""The ``qova train`` command: a reference model fitted on fault-free
samples, saved as .npz."""
from ..models.pca import PCAModel
from ..report.text import describe
from .arguments import MODEL_KINDS, add_layout, number, positive_int
from .command import Command
from .files import MODEL_FORMATS, output_file, write_atomically
from .inputs import read_data
from .warning_filter import user_warning

__all__ = ["COMMAND"]


def _wide_message(args, shape):
    """What to say of training data with more variables than samples, and
    which option may be what the user meant."""
    text = ("%s has more variables (%d columns) than samples (%d rows): a "
            "model of that many variables is not learnt from so few samples"
            % (args.data, shape[1], shape[0]))
    if args.transpose:
        return text + "; it was turned by --transpose: leave that out"
    if args.transpose is False and args.data.lower().endswith(".dat"):
        return text + ("; without --as-written the Tennessee Eastman .dat "
                       "training layout is recognised and turned")
    return text + ("; if the file holds one row per variable, pass "
                   "--transpose (only the Tennessee Eastman .dat training "
                   "layout is recognised and turned without it)")


class Train(Command):
    name = "train"
    help = "train a model on fault-free samples"
    description = ("Train a model on fault-free samples (rows) of the process "
                   "variables (columns) and save it as .npz.")

    def add_arguments(self, p):
        add_layout(p)
        p.add_argument("data", metavar="DATA",
                       help="fault-free samples: .csv, .npy, .dat or .txt")
        p.add_argument("--model", choices=sorted(MODEL_KINDS), required=True,
                       help="required: the kind of model to train, a PCA "
                            "model or an autoencoder")
        p.add_argument("-o", "--output", metavar="MODEL.npz", required=True,
                       help="required: the model file to write (.npz)")
        p.add_argument("--variance", type=number, default=0.9,
                       help="share of variance the components keep (default "
                            "0.9); for the autoencoder it sizes the hidden "
                            "layer")
        p.add_argument("--components", type=positive_int,
                       help="number of components (PCA) or hidden units "
                            "(autoencoder); overrides --variance")
        p.add_argument("--seed", type=int, default=0,
                       help="seed of the autoencoder's training (default 0)")

    def run(self, args):
        output_file(args.output, MODEL_FORMATS, "model file")
        data = read_data(args.data, "data file", args)
        if data.shape[1] > data.shape[0]:
            user_warning(_wide_message(args, data.shape))
        cls = MODEL_KINDS[args.model]
        if args.model == "pca":
            model = cls().fit(data, variance=args.variance,
                              n_components=args.components)
        else:
            hidden = args.components
            if hidden is None:
                # the hidden layer as wide as the PCA model of that variance
                hidden = PCAModel().fit(data,
                                        variance=args.variance).n_components
            model = cls().fit(data, hidden=hidden, seed=args.seed)
        write_atomically(args.output, model.save)
        print("trained %s on %d samples, control limit %.6g: %s"
              % (describe(model), data.shape[0], model.sigma, args.output))
        return 0


COMMAND = Train()
