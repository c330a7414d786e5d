"""Which isolation search a diagnosis runs, and the bounds of a search.

Two searches decide the same: the per-call engine of ``QOVA_RB``
(``qova.engine.diagnosis``), which calls ``QOVA_Derivative`` for every
combination, and the exact native search of ``qova.search.native`` for
models that declare ``residual_form()``.  ``_choose_search`` is the one
place that picks between them.

Bounds (``max_size``, ``time_budget``) stop a sample's search; the sample is
then *cut*: it isolates nothing, ``Diagnosis.cut`` marks it and
``Counts.cut`` counts it.  On the per-call path the bounds are kept by
``qova.search.bounds``: a guard around the model's ``QOVA_Derivative`` stops the
engine, one sample at a time, when a combination is larger than
``max_size`` or the sample's time is up (the same guard times the sample for
the long-search warning, and lets progress move by samples); without
bounds or progress the engine runs untouched, on the whole batch at once.
The native search hands the samples it cannot take to the same bounded
search, so the bounds hold on every path.
"""
import time
import warnings

import numpy as np

from .bounds import BoundedSearch, cut_counts, long_search
from ..engine.diagnosis import (Counts, Diagnosis, _as_array, add_counts,
                        diagnose_in, indicators_from_counts)
from .native import check_limits, detection, residual_form
from .native import diagnose as fast_diagnose
from ..engine.functions import bind_worker, resolve
from . import batched
from ..models import kernels

__all__ = ["SEARCHES", "diagnose", "diagnose_with", "check_search",
           "check_limits", "CUT_MESSAGE"]

# "auto": the native search when it provably decides as the engine, else a
# user's batched forms when the model functions offer them, else the
# engine; "fast": the native search whenever the model declares its
# residual form; "batched": the model functions' batched forms (qova.search.batched);
# "exhaustive": the engine.
SEARCHES = ("auto", "fast", "batched", "exhaustive")

CUT_MESSAGE = ("%d flagged samples were cut (max_size or time_budget) before "
               "a size was accepted: they isolate nothing, and the "
               "indicators come from a bounded search")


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


def _choose_search(model, fit, derivative, search):
    """``"fast"`` or ``"exhaustive"``: the search that runs.

    ``residual_form()`` describes the model's arrays; only for the reference
    functions is it known to be what ``QOVA_Derivative`` computes, so
    ``"auto"`` takes the native search for them alone.  ``"fast"`` takes it
    for any declaring model: the caller vouches for the functions.
    """
    check_search(search)
    if search in ("exhaustive", "batched") or residual_form(model) is None:
        return "exhaustive"
    if search == "fast" or is_reference(fit, derivative):
        return "fast"
    return "exhaustive"


def _use_batched(model, chosen, search):
    """True when ``qova.diagnose`` runs the model functions' batched forms:
    asked for by ``search="batched"`` (which needs them), or by ``"auto"``
    for a user's own functions that offer them when the native search does
    not apply (the reference functions' batched forms gain nothing over the
    engine, so ``"auto"`` leaves them to it)."""
    if search == "batched":
        if batched.batched_forms(chosen) is None:
            raise ValueError("search='batched' needs QOVA_Fit_batch and "
                             "QOVA_Derivative_batch beside the model "
                             "functions, and they have none")
        return True
    return (search == "auto"
            and _choose_search(model, chosen.fit, chosen.derivative,
                               search) == "exhaustive"
            and not is_reference(chosen.fit, chosen.derivative)
            and batched.batched_forms(chosen) is not None)


# ------------------------------------------------------- per-call bounds

def _per_sample(namespace, x, f, model, max_size, time_budget, progress,
                notice):
    # Each sample on its own through the engine, with the guard in place of
    # QOVA_Derivative; a sample it stops is flagged and cut.  The counts of
    # single samples add up to the batch's, and the warnings of the whole
    # are given once, from the sum.
    search = BoundedSearch(namespace, max_size, time_budget, notice)
    m, n = x.shape
    spe = np.zeros(m)
    flagged = np.zeros(m, dtype=bool)
    isolated = np.zeros((m, n))
    accepted = np.zeros(m, dtype=np.intp)
    cut = np.zeros(m, dtype=bool)
    parts = []
    start = time.perf_counter()
    if progress is not None:
        progress(0, m)
    for i in range(m):
        one = search.sample(x[i:i + 1], f[i:i + 1], model)
        if one is None:
            # the engine stopped in the search: the sample was flagged, and
            # its error is summed as the engine sums it
            spe[i] = detection(namespace["QOVA_Fit"], x[i:i + 1], model)[0][0]
            flagged[i], cut[i] = True, True
            parts.append(cut_counts(f[i]))
        else:
            spe[i], flagged[i] = one.spe[0], one.flagged[0]
            isolated[i], accepted[i] = one.isolated[0], one.accepted_size[0]
            parts.append(one.counts)
        notice.give()
        if progress is not None:
            progress(i + 1, m)
    counts = add_counts(*parts)._replace(cut=int(np.count_nonzero(cut)))
    tc = int(round((time.perf_counter() - start) * 1000))
    fdr, far, dr, rod = indicators_from_counts(counts)
    return Diagnosis(spe, flagged, isolated, accepted, counts,
                     (fdr, far, tc, dr, rod), cut)


def _rows_part(addresses, x, f, model, max_size, time_budget, seconds):
    # What a worker process runs: its rows, one sample at a time, with the
    # caller's model functions bound here; ``seconds``, the caller's
    # long-search threshold, and whether a sample passed it come back.
    namespace = bind_worker(addresses)
    notice = long_search(max_size, time_budget, seconds)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        d = _per_sample(namespace, x, f, model, max_size, time_budget, None,
                        notice)
    return (d.spe, d.flagged, d.isolated, d.accepted_size, d.cut,
            tuple(d.counts), notice.reached)


def _spread_per_sample(functions, x, f, model, max_size, time_budget,
                       workers, progress, notice):
    # The per-call search of a batch over worker processes, in chunks of
    # consecutive rows; each sample is evaluated on its own, so the parts
    # join into the batch's diagnosis.
    import concurrent.futures
    addresses = functions.require_addresses()
    m = x.shape[0]
    size = max(1, -(-m // (8 * workers)))
    bounds = [(start, min(start + size, m)) for start in range(0, m, size)]
    start_time = time.perf_counter()
    if progress is not None:
        progress(0, m)
    with concurrent.futures.ProcessPoolExecutor(
            max_workers=min(workers, len(bounds))) as pool:
        futures = dict((pool.submit(_rows_part, addresses, x[a:b], f[a:b],
                                    model, max_size, time_budget,
                                    notice.seconds), (a, b))
                       for a, b in bounds)
        parts, done = {}, 0
        for future in concurrent.futures.as_completed(futures):
            a, b = futures[future]
            parts[a] = future.result()
            if parts[a][6]:
                notice.reach()
            notice.give()
            done += b - a
            if progress is not None:
                progress(done, m)
    ordered = [parts[a] for a, _ in bounds]

    def joined(k, empty):
        return np.concatenate([p[k] for p in ordered]) if ordered else empty
    n = x.shape[1]
    counts = add_counts(*(Counts(*p[5]) for p in ordered))
    tc = int(round((time.perf_counter() - start_time) * 1000))
    fdr, far, dr, rod = indicators_from_counts(counts)
    return Diagnosis(joined(0, np.zeros(0)), joined(1, np.zeros(0, bool)),
                     joined(2, np.zeros((0, n))),
                     joined(3, np.zeros(0, np.intp)), counts,
                     (fdr, far, tc, dr, rod), joined(4, np.zeros(0, bool)))


# ----------------------------------------------------------- front end

def diagnose_with(namespace, fault_sample, fault_magnitude, model,
                  search="auto", max_size=None, time_budget=None, workers=1,
                  progress=None, warn=True, long_search_seconds=None):
    """``diagnose`` with the model functions of ``namespace`` (a dict of the
    names ``QOVA_RB`` looks up); what chunks run in workers.

    ``warn=False`` leaves the cut warning to the caller, who gives it once
    for the whole.  The long-search warning is given here, once, after
    ``long_search_seconds`` of an unbounded sample's search (the caller's
    threshold, which a chunk brings along; ``LONG_SEARCH_SECONDS`` of this
    process when None)."""
    check_limits(max_size, time_budget, workers)
    notice = long_search(max_size, time_budget, long_search_seconds)
    # looked up as the engine looks them up: a missing one fails there, as
    # QOVA_RB fails
    chosen = _choose_search(model, namespace.get("QOVA_Fit"),
                            namespace.get("QOVA_Derivative"), search)
    x, f = _as_array(fault_sample), _as_array(fault_magnitude)
    if chosen == "fast":
        with warnings.catch_warnings():
            # the cut warning is given below, once, for both paths
            warnings.filterwarnings("ignore", message=".*were cut")
            d = fast_diagnose(x, f, model, workers=workers,
                              max_size=max_size, time_budget=time_budget,
                              namespace=namespace, progress=progress,
                              long_search_seconds=notice.seconds,
                              warn=notice.watching)
    elif max_size is None and time_budget is None and progress is None:
        # the engine untouched, the whole batch in one call: no sample's own
        # time is known, but the longest search took at least the batch's
        # time per searched sample
        started = time.monotonic()
        d = diagnose_in(namespace, x, f, model)
        searched = int(np.count_nonzero(d.flagged))
        if searched:
            notice.passed((time.monotonic() - started) / searched)
        notice.give()
    else:
        d = _per_sample(namespace, x, f, model, max_size, time_budget,
                        progress, notice)
    if warn and d.bounded:
        warnings.warn(CUT_MESSAGE % d.n_cut, RuntimeWarning, stacklevel=3)
    return d


def diagnose(fault_sample, fault_magnitude, model, functions=None,
             search="auto", max_size=None, time_budget=None, workers=1,
             progress=None):
    """Evaluate a batch as ``QOVA_RB(fault_sample, fault_magnitude, model)``
    does and report it per sample.

    Parameters
    ----------
    fault_sample, fault_magnitude : array_like, shape (m, n)
        Samples and the true fault magnitude of every entry.  Lists and
        DataFrames are turned into arrays with ``numpy.asarray``; a NumPy
        array is evaluated as it is.
    model : object
        Any object ``QOVA_RB`` takes: ``v1``, ``v2``, ``w1``, ``w2``,
        ``sigma``, ``maxdata``, ``mindata``.
    functions : None, folder or pair of 'module:function' names
        The model functions; by default those the module ``QOVA_RB`` is
        bound to (imported with the reference functions of this package
        if it is not imported yet).  See ``qova.evaluate``.  Explicit ones
        are used for this call only: ``QOVA_RB`` is left as it is.
    search : {"auto", "fast", "batched", "exhaustive"}
        ``"exhaustive"``: the engine of ``QOVA_RB``, one ``QOVA_Derivative``
        call per combination.  ``"batched"``: the model functions' batched
        forms (``qova.search.batched``), a ValueError when they have none; ``"auto"``
        takes them for your own functions that have them when the native
        search does not apply.  ``"fast"``: the exact native search of
        ``qova.search.native`` for a model that declares ``residual_form()``
        (the engine for one that does not); you vouch that your
        ``QOVA_Derivative`` computes that residual index.  ``"auto"`` (the
        default): ``"fast"`` when the model declares it and the model
        functions are the package's reference ones, else ``"exhaustive"``.
        Both decide the same: every field but ``tc`` is equal.
    max_size : int or None
        Stop a sample's search after this combination size.
    time_budget : float or None
        Seconds of search allowed per sample.
    workers : int
        Processes: for the native search, its enumeration; for the per-call
        search, chunks of samples, each evaluated on its own by a worker
        bound to the same model functions (which must then be importable
        by other processes, see ``qova.evaluate``).
    progress : None or callable
        ``progress(done, total)`` as the native search's samples finish.

    A sample whose search stopped at a bound is *cut*: it isolates nothing,
    ``Diagnosis.cut`` marks it, ``Diagnosis.counts.cut`` counts it and a
    RuntimeWarning gives their number.  The samples the native search
    leaves to the engine (inputs not finite, too many combinations to
    recompute) are searched per call within the same bounds.  Unbounded, a
    sample searched for more than ``qova.search.bounds.LONG_SEARCH_SECONDS`` (5 s)
    gives one RuntimeWarning naming the bounds, as soon as this process
    knows of it: while the per-call search runs, when the native size pass
    that took the sample past it returns, or when a worker's chunk comes
    back.  The engine run untouched on the whole batch (``"exhaustive"``
    without bounds, progress or workers) knows only the batch's time: it
    warns when the batch's time per flagged sample passes the threshold.
    Without bounds, the exhaustive search's every exception, warning and
    traceback entry is the one ``QOVA_RB`` gives for the same arrays and
    functions.

    Returns
    -------
    Diagnosis
    """
    check_limits(max_size, time_budget, workers)
    chosen = resolve(functions)
    if _use_batched(model, chosen, search):
        return batched.diagnose(fault_sample, fault_magnitude, model,
                                functions=chosen, workers=workers,
                                max_size=max_size, time_budget=time_budget,
                                progress=progress)
    if workers > 1 and _choose_search(model, chosen.fit, chosen.derivative,
                                      search) == "exhaustive":
        x, f = _as_array(fault_sample), _as_array(fault_magnitude)
        if x.ndim == 2 and f.shape == x.shape and x.shape[0] > 1:
            d = _spread_per_sample(chosen, x, f, model, max_size,
                                   time_budget, workers, progress,
                                   long_search(max_size, time_budget))
            if d.bounded:
                warnings.warn(CUT_MESSAGE % d.n_cut, RuntimeWarning,
                              stacklevel=2)
            return d
    return diagnose_with(chosen.namespace(), fault_sample, fault_magnitude,
                         model, search, max_size, time_budget, workers,
                         progress)
