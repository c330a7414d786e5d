"""Checks a batch of samples and fault magnitudes against a model."""
import sys

import numpy as np

from .readers import DataError

__all__ = ["check_inputs", "check_batch", "model_variables", "is_masked",
           "is_masked_array"]


def _masked_core():
    # numpy.ma takes milliseconds to import, and nothing is masked before
    # something else has imported it; its core is looked at, not numpy.ma,
    # which another thread may be importing still
    return sys.modules.get("numpy.ma.core")


def is_masked_array(value):
    """True for a ``numpy.ma.MaskedArray``, without importing numpy.ma."""
    cls = getattr(_masked_core(), "MaskedArray", None)
    return cls is not None and isinstance(value, cls)


def is_masked(value):
    """True for ``numpy.ma.masked``, without importing numpy.ma."""
    masked = getattr(_masked_core(), "masked", None)
    return masked is not None and value is masked


def _one_input(name, value):
    """``value`` as every front end and search takes it, or the one error
    that refuses it."""
    if is_masked_array(value):
        # every search would read the values under the mask, or not, in
        # its own way
        raise TypeError("%s is a masked array, whose mask the evaluation "
                        "cannot keep: fill the masked values "
                        "(numpy.ma.filled) or drop those samples first"
                        % name)
    if isinstance(value, np.matrix):
        # a matrix of samples by variables, whatever its class
        value = np.asarray(value).view(np.ndarray)
    array = np.asarray(value)
    if np.iscomplexobj(array):
        raise TypeError("%s holds complex numbers; the evaluation takes real "
                        "ones" % name)
    if array.dtype == object:
        try:
            value = array = array.astype(np.float64)
        except (TypeError, ValueError) as exc:
            raise TypeError("%s must hold numbers: %s" % (name, exc))
    if array.ndim != 2:
        raise DataError("%s must be a matrix of samples by variables (two "
                        "dimensions), not of shape %s" % (name, array.shape))
    return value


def check_inputs(fault_sample, fault_magnitude):
    """The two batches of a call as every front end and search takes them:
    masked arrays, complex numbers and values that are not numbers refused
    with a TypeError, anything but two dimensions with a DataError, an
    ``np.matrix`` taken as the array it holds and an object array as float
    numbers; anything else is returned as given."""
    return (_one_input("fault_sample", fault_sample),
            _one_input("fault_magnitude", fault_magnitude))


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
    samples, fault_magnitude = check_inputs(samples, fault_magnitude)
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
