"""Which isolation search runs: the one place that chooses.

Every search decides as the per-call engine of ``QOVA_RB`` decides; they
differ in what they need from the model and its functions:

- ``"exhaustive"`` (``qova.search.per_call``): nothing; one
  ``QOVA_Derivative`` call per combination.
- ``"fast"`` (``qova.search.native``): a model that declares
  ``residual_form()``; exact for the functions that compute that residual
  index, known only of the package's reference functions.
- ``"batched"`` (``qova.search.batched``): ``QOVA_Fit_batch`` and
  ``QOVA_Derivative_batch`` beside the model functions.

``"auto"`` takes the native search when it provably decides as the engine,
else a user's batched forms when the model functions offer them, else the
engine.  A new search is one unit (a module with a ``UNIT``: an object with
``name``, ``steps_by_sample`` (whether progress makes it take the samples
one by one) and ``decide(job, fault_sample, fault_magnitude)``, the
batch's ``Diagnosis``) and one entry in ``UNITS`` and ``choose``.
"""
from . import batched, native, per_call
from ..models import kernels

__all__ = ["SEARCHES", "UNITS", "check_search", "choose", "is_reference"]

SEARCHES = ("auto", "fast", "batched", "exhaustive")

# The search that runs, by the name ``choose`` gives.
UNITS = {"exhaustive": per_call.UNIT, "fast": native.UNIT,
         "batched": batched.UNIT}


def check_search(search):
    """Refuse a ``search`` that is not one of ``SEARCHES``."""
    if search not in SEARCHES:
        raise ValueError("search must be one of %s, not %r"
                         % (", ".join(repr(s) for s in SEARCHES), search))
    return search


def _reference_pairs():
    # The reference model functions: the Python twins and the native kernels
    # (when they import), whichever of them QOVA_RB or a folder holds.
    fits = {kernels.python_fit, kernels.fit}
    derivatives = {kernels.python_derivative, kernels.derivative}
    try:
        from .. import _kernels
    except ImportError:
        pass
    else:
        fits.add(_kernels.fit)
        derivatives.add(_kernels.derivative)
    return fits, derivatives


def is_reference(fit, derivative):
    """True when ``fit`` and ``derivative`` are the package's own model
    functions, native or Python."""
    fits, derivatives = _reference_pairs()
    return fit in fits and derivative in derivatives


def choose(model, functions, search):
    """The name of the search that runs (a key of ``UNITS``) for ``model``
    and ``functions`` (a ``ModelFunctions``) when ``search`` is asked.

    ``residual_form()`` describes the model's arrays; only for the reference
    functions is it known to be what ``QOVA_Derivative`` computes, so
    ``"auto"`` takes the native search for them alone.  ``"fast"`` takes it
    for any declaring model: the caller vouches for the functions.  The
    reference functions' batched forms gain nothing over the engine, so
    ``"auto"`` leaves them to it.  ``"batched"`` without the forms is a
    ValueError.
    """
    check_search(search)
    if search == "batched":
        if batched.batched_forms(functions) is None:
            raise ValueError("search='batched' needs QOVA_Fit_batch and "
                             "QOVA_Derivative_batch beside the model "
                             "functions, and they have none")
        return "batched"
    reference = is_reference(functions.fit, functions.derivative)
    if search != "exhaustive" and native.residual_form(model) is not None \
            and (search == "fast" or reference):
        return "fast"
    if search == "auto" and not reference \
            and batched.batched_forms(functions) is not None:
        return "batched"
    return "exhaustive"
