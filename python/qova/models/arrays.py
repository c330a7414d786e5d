"""Any model as its seven arrays, and how they are stored in a file.

A model of your own is saved as the seven fields ``QOVA_RB`` reads:
``v1``, ``v2``, ``w1``, ``w2`` (handed to the model functions unchanged),
``sigma``, ``maxdata`` and ``mindata``.  A field that is None is stored as
``NONE_MARKER``, a 0-d text array, which no numeric field can be.
``storage`` writes and reads such files (and gives the seven arrays of a
reference model's file too).
"""
import numpy as np

__all__ = ["FIELDS", "NONE_MARKER", "ArrayModel"]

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
