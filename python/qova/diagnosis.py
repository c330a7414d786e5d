"""What ``QOVA_RB`` decides per sample, from the same native engine.

``diagnose`` runs one batch through the engine behind ``QOVA_RB`` and keeps
what the five indicators summarise: every sample's squared prediction error,
whether it was flagged, the variables isolated and the combination size that
was accepted, and the batch's integer counts.  The counts of disjoint batches
add up, and ``indicators_from_counts`` turns a sum of them into the
indicators a single call over the whole would give, bit for bit.
"""
import collections
import sys
import warnings

import numpy as np

from . import _diagnostics
from .loader import native

__all__ = ["Diagnosis", "Counts", "diagnose", "add_counts",
           "indicators_from_counts"]

NOTHING_DETECTED = "no sample was detected: rod is undefined"

Counts = collections.namedtuple(
    "Counts", "faulty_isolated fault_free_isolated faulty_entries "
              "fault_free_entries faulty_samples detected rod_n")
Counts.__doc__ = """The integer counts from which the indicators follow.

faulty_isolated: truly faulty entries that were isolated;
fault_free_isolated: fault-free entries that were isolated;
faulty_entries, fault_free_entries: entries with a positive fault magnitude
and the others; faulty_samples: samples with at least one truly faulty entry;
detected: samples flagged by the detection test; rod_n: flagged samples whose
first isolated variable is the one of largest absolute fault magnitude."""


def add_counts(*parts):
    """The counts of the union of disjoint batches."""
    return Counts(*(sum(column) for column in zip(*parts))) if parts \
        else Counts(0, 0, 0, 0, 0, 0, 0)


def _ratio(numerator, denominator):
    # The quotient of two NumPy integers times the int 100, as QOVA_RB forms
    # it: the same float64 rounding and the same warnings for a zero.
    return np.int_(numerator) / np.int_(denominator) * 100


def indicators_from_counts(counts):
    """``(fdr, far, dr, rod)`` of a batch with these counts, as ``QOVA_RB``
    computes them: NumPy float64 percentages (nan or inf, with NumPy's
    warning, for a zero denominator) and ``rod`` a Python float, nan with a
    RuntimeWarning when nothing was detected."""
    counts = Counts(*counts)
    fdr = _ratio(counts.faulty_isolated, counts.faulty_entries)
    far = _ratio(counts.fault_free_isolated, counts.fault_free_entries)
    dr = counts.detected / np.int_(counts.faulty_samples) * 100
    if counts.detected == 0:
        warnings.warn(NOTHING_DETECTED, RuntimeWarning, stacklevel=2)
        rod = float("nan")
    else:
        rod = counts.rod_n / counts.detected * 100
    return fdr, far, dr, rod


class Diagnosis(object):
    """One batch as the evaluation saw it.

    Attributes
    ----------
    spe : ndarray of float64, shape (m,)
        Squared prediction error of every sample.
    flagged : ndarray of bool, shape (m,)
        Whether the error exceeded the model's control limit.
    isolated : ndarray of float64, shape (m, n)
        1.0 at the variables isolated for each sample, 0.0 elsewhere.
    accepted_size : ndarray of intp, shape (m,)
        Size of the combination accepted for each sample; 0 for a sample
        that was not flagged or for which no size was accepted.
    counts : Counts
        The batch's integer counts.
    fdr, far, dr, rod, tc
        The indicators exactly as ``QOVA_RB`` returns them.
    """

    __slots__ = ("spe", "flagged", "isolated", "accepted_size", "counts",
                 "fdr", "far", "tc", "dr", "rod")

    def __init__(self, spe, flagged, isolated, accepted_size, counts,
                 indicators):
        self.spe = spe
        self.flagged = flagged
        self.isolated = isolated
        self.accepted_size = accepted_size
        self.counts = counts
        self.fdr, self.far, self.tc, self.dr, self.rod = indicators

    @property
    def indicators(self):
        """``(fdr, far, tc, dr, rod)``, the tuple ``QOVA_RB`` returns."""
        return self.fdr, self.far, self.tc, self.dr, self.rod

    def __repr__(self):
        return ("Diagnosis(samples=%d, detected=%d, fdr=%r, far=%r, dr=%r, "
                "rod=%r, tc=%r)" % (len(self.flagged), self.counts.detected,
                                    float(self.fdr), float(self.far),
                                    float(self.dr), self.rod, self.tc))


def _function():
    # QOVA_RB's published function, whose engine and names the diagnostics
    # use: the module as imported, or, when it is not imported yet, imported
    # with the reference model functions.
    module = sys.modules.get("QOVA_RB") or native()
    return vars(module).get("QOVA_RB")


def _count(value):
    # A count of masked magnitudes may itself be masked: it stays so, as in
    # the indicators QOVA_RB forms from it.
    return value if value is np.ma.masked else int(value)


def diagnose(fault_sample, fault_magnitude, model):
    """Evaluate a batch as ``QOVA_RB(fault_sample, fault_magnitude, model)``
    does and report it per sample.

    The model functions are those the module ``QOVA_RB`` is bound to; if it
    is not imported yet, it is imported with the reference model functions
    of this package.  Every exception, warning and traceback entry is the
    one ``QOVA_RB`` gives for the same arguments.

    Returns
    -------
    Diagnosis
    """
    report = _diagnostics.diagnose(_function(), fault_sample, fault_magnitude,
                                   model)
    counts = Counts(*(_count(c) for c in report["counts"]))
    flagged = np.frombuffer(report["flagged"], dtype=np.uint8).astype(bool)
    accepted = np.frombuffer(report["accepted_size"], dtype=np.intp).copy()
    return Diagnosis(report["spe"], flagged, report["isolated"], accepted,
                     counts, report["result"])
