"""Checks a batch of samples and fault magnitudes against a model."""
import numpy as np

from .readers import DataError

__all__ = ["check_batch", "model_variables"]


def model_variables(model):
    """The number of variables of any model object: ``n_variables`` if it
    has one, else the length of its training range ``maxdata``; None when
    neither tells (``QOVA_RB`` then names what is missing)."""
    n = getattr(model, "n_variables", None)
    if n is None:
        shape = np.shape(getattr(model, "maxdata", None))
        n = shape[-1] if len(shape) else None
    return None if n is None else int(n)


def check_batch(model, samples, fault_magnitude):
    """``(samples, fault_magnitude)`` as float matrices the model can take.

    Raises
    ------
    DataError
        Naming the first fault: the shape, the column count, or the row and
        column of a value that is not a finite number.
    """
    x = np.asarray(samples, dtype=float)
    f = np.asarray(fault_magnitude, dtype=float)
    if x.ndim != 2:
        raise DataError("samples must be a matrix of samples by variables, "
                        "not of shape %s" % (x.shape,))
    n = model_variables(model)
    if n is not None and x.shape[1] != n:
        raise DataError("the samples have %d columns but the model has %d "
                        "variables" % (x.shape[1], n))
    if f.shape != x.shape:
        raise DataError("the fault magnitudes have shape %s but the samples "
                        "%s" % (f.shape, x.shape))
    for what, a in (("samples", x), ("fault magnitudes", f)):
        bad = np.argwhere(~np.isfinite(a))
        if bad.size:
            raise DataError("the %s hold a value that is not a finite number "
                            "at row %d, column %d"
                            % (what, bad[0][0] + 1, bad[0][1] + 1))
    return x, f
