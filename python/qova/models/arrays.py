"""Any model's seven arrays in an .npz file, written and read without pickle.

A model of your own is saved as the seven fields ``QOVA_RB`` reads:
``v1``, ``v2``, ``w1``, ``w2`` (handed to the model functions unchanged),
``sigma``, ``maxdata`` and ``mindata``.  A field that is None is stored as
``NONE_MARKER``, a 0-d text array, which no numeric field can be.  The files
of the reference models hold the same seven fields, so they read too.
"""
import os
import zipfile

import numpy as np

from .estimators import ModelFileError, load_model

__all__ = ["FIELDS", "NONE_MARKER", "ArrayModel", "save_model_arrays",
           "load_model_arrays", "load_model_file"]

FIELDS = ("v1", "v2", "w1", "w2", "sigma", "maxdata", "mindata")
# what a field that is None is stored as
NONE_MARKER = "None"


class ArrayModel(object):
    """A plain model: the seven fields ``QOVA_RB`` reads, nothing else.

    Picklable, so that it travels to worker processes; it is evaluated with
    whatever model functions the evaluation is given.
    """

    __slots__ = FIELDS

    def __init__(self, v1=None, v2=None, w1=None, w2=None, sigma=None,
                 maxdata=None, mindata=None):
        self.v1, self.v2, self.w1, self.w2 = v1, v2, w1, w2
        self.sigma, self.maxdata, self.mindata = sigma, maxdata, mindata

    @property
    def n_variables(self):
        """The number of process variables, from the training range."""
        return int(np.shape(self.maxdata)[-1])

    def __getstate__(self):
        return dict((name, getattr(self, name)) for name in FIELDS)

    def __setstate__(self, state):
        for name in FIELDS:
            setattr(self, name, state[name])

    def __repr__(self):
        return "ArrayModel(variables=%d, sigma=%.6g)" % (self.n_variables,
                                                         self.sigma)


def _stored(model, name):
    if not hasattr(model, name):
        raise ValueError("the model has no field '%s' (a model carries %s)"
                         % (name, ", ".join(FIELDS)))
    value = getattr(model, name)
    if value is None:
        return np.array(NONE_MARKER)
    stored = np.asarray(value)
    if stored.dtype.kind not in "biuf":
        raise ValueError("the model's field '%s' is not an array of numbers "
                         "(%s), so it cannot be saved without pickle"
                         % (name, stored.dtype))
    return stored


def save_model_arrays(path, model):
    """Write the seven fields of ``model`` to ``path`` as an .npz file.

    Parameters
    ----------
    path : str, path-like or binary file
        Written exactly as named (no extension is appended).
    model : object
        Any model ``QOVA_RB`` takes: ``v1``, ``v2``, ``w1``, ``w2``,
        ``sigma``, ``maxdata``, ``mindata``, each an array of numbers or
        None.

    Raises
    ------
    ValueError
        Naming a field that is missing or not numeric.
    """
    fields = dict((name, _stored(model, name)) for name in FIELDS)
    if hasattr(path, "write"):
        np.savez(path, **fields)
    else:
        with open(os.fspath(path), "wb") as handle:
            np.savez(handle, **fields)


def _field(archive, label, name):
    if name not in archive.files:
        raise ModelFileError("model file %s lacks the field '%s'"
                             % (label, name))
    try:
        value = archive[name]
    except ValueError as exc:   # an object array: refused, never unpickled
        raise ModelFileError("model file %s: field '%s' cannot be read (%s)"
                             % (label, name, exc))
    except Exception as exc:
        raise ModelFileError("model file %s: field '%s' is damaged (%s)"
                             % (label, name, exc))
    if value.dtype.kind == "U" and value.ndim == 0 \
            and str(value) == NONE_MARKER:
        return None
    if value.dtype.kind not in "biuf":
        raise ModelFileError("model file %s: field '%s' must be an array of "
                             "numbers or the marker %r, not %s"
                             % (label, name, NONE_MARKER, value.dtype))
    return value


def load_model_arrays(path):
    """The model of a file written by ``save_model_arrays`` (or by a
    reference model's ``save``), as an ``ArrayModel``.  Never unpickles.

    ``sigma`` becomes a Python float; the other fields are the stored
    arrays, or None for the marker.

    Raises
    ------
    ModelFileError
        (a ValueError) naming the missing or malformed field.
    OSError
        When the file cannot be opened.
    """
    label = repr(os.fspath(path)) if not hasattr(path, "read") else "<stream>"
    if not hasattr(path, "read") and os.path.isfile(path) \
            and not zipfile.is_zipfile(path):
        raise ModelFileError("model file %s is not a NumPy .npz archive"
                             % label)
    try:
        archive = np.load(path, allow_pickle=False)
    except (OSError, IOError):
        raise
    except Exception as exc:
        raise ModelFileError("model file %s is not a NumPy .npz archive (%s)"
                             % (label, exc))
    if not hasattr(archive, "files"):
        raise ModelFileError("model file %s is a single array, not a .npz "
                             "archive of model fields" % label)
    with archive:
        values = dict((name, _field(archive, label, name)) for name in FIELDS)
    sigma = values["sigma"]
    if sigma is None or np.ndim(sigma) != 0:
        raise ModelFileError("model file %s: field 'sigma' must be a single "
                             "number" % label)
    values["sigma"] = float(sigma)
    for name in ("maxdata", "mindata"):
        if values[name] is None or np.ndim(values[name]) != 1:
            raise ModelFileError("model file %s: field '%s' must be a 1-d "
                                 "array of numbers" % (label, name))
    if values["maxdata"].shape != values["mindata"].shape:
        raise ModelFileError("model file %s: fields 'maxdata' and 'mindata' "
                             "differ in length" % label)
    return ArrayModel(**values)


def load_model_file(path):
    """The model of an .npz file of either layout: a reference model's file
    (it has a field ``kind``) as ``qova.load_model`` reads it, any other as
    ``load_model_arrays`` does."""
    try:
        with np.load(path, allow_pickle=False) as archive:
            reference = "kind" in archive.files
    except Exception:
        # named by the reader below
        reference = False
    return load_model(path) if reference else load_model_arrays(path)
