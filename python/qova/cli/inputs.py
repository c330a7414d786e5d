"""What the commands read: model files, data files, and a batch with its
true fault magnitudes."""
import numpy as np

from ..data.readers import load_data
from ..models.storage import load_model, load_model_file
from .files import input_file

__all__ = ["read_model", "read_data", "read_batch"]


def read_model(path, functions=None):
    """The model of the file at ``path``: a reference model, or with
    ``functions`` any model's arrays."""
    # a file of any model's arrays needs the functions that go with them
    read = load_model if functions is None else load_model_file
    return read(input_file(path, "model file"))


def read_data(path, what, args):
    """The samples of a data file, in the layout --transpose or
    --as-written asks for; ``what`` names the file in an error."""
    return load_data(input_file(path, what), transpose=args.transpose)


def read_batch(args):
    """The samples and their true fault magnitudes: from the magnitudes
    file, or 1.0 on every variable from --fault-start on."""
    samples = read_data(args.samples, "samples file", args)
    if args.fault_start is None:
        return samples, read_data(args.magnitudes, "magnitudes file", args)
    if args.fault_start > samples.shape[0]:
        raise ValueError("--fault-start %d is after the last of the %d "
                         "samples of %s" % (args.fault_start,
                                            samples.shape[0], args.samples))
    magnitudes = np.zeros(samples.shape)
    magnitudes[args.fault_start - 1:] = 1.0
    return samples, magnitudes
