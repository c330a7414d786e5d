"""Evaluates one batch: checks it, spreads it, turns its counts into indicators."""
import time

from .batches import check_batch
from .diagnosis import Indicators, indicators_from_counts
from .functions import resolve
from .spread import batch_counts

__all__ = ["evaluate", "evaluate_counts", "Indicators"]


def evaluate(fault_sample, fault_magnitude, model, workers=None,
             backend="process", client=None, chunk_size=None, progress=None,
             functions=None):
    """The five indicators of ``QOVA_RB`` for one batch, spread over workers.

    The rows are split into chunks of consecutive samples, the chunks are
    evaluated in parallel, and their integer counts are summed; ``fdr``,
    ``far``, ``dr`` and ``rod`` are then exactly those of the single call
    ``QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)``, whatever the
    split.  ``tc`` is the wall time of the whole, in milliseconds.

    Parameters
    ----------
    fault_sample : array_like, shape (m, n)
        Samples in process units, one row per sample.
    fault_magnitude : array_like, shape (m, n)
        True fault magnitude of every entry; positive marks a faulty one.
    model : object
        Any object ``QOVA_RB`` takes (``v1``, ``v2``, ``w1``, ``w2``,
        ``sigma``, ``maxdata``, ``mindata``), a reference model or your
        own.  Off this process it travels by pickle, so it must pickle (a
        TypeError naming its type says so before any worker starts), and
        the model functions must be pure: each chunk sees only its own rows.
    workers : int or None
        Processes to use.  ``None`` (the default) or ``1``: this process,
        without a pool; ``-1``: one per core.  For ``"dask"``, ``None`` and
        ``-1`` with a ``client`` use all of its workers; without one, the
        local cluster has one worker, or one per core for ``-1``.  There
        are never more processes than chunks.
    backend : {"process", "dask"}
        ``"process"``: a ``concurrent.futures.ProcessPoolExecutor`` of this
        machine, kept for later calls with the same number of processes
        (``qova.parallel.shutdown()`` stops it).  ``"dask"``: the ``distributed.Client`` given as
        ``client``, or, without one, a local cluster started for this call
        and closed after it (needs the ``distributed`` extra).
    client : distributed.Client, optional
        Only with ``backend="dask"``.
    chunk_size : int, optional
        Rows per chunk; by default about four chunks per worker, at least
        one row each.  More chunks even out samples whose isolation search
        is long; fewer cost less to send.
    progress : None, bool or callable
        A bar over the chunks on stderr: ``None`` draws it when stderr is a
        terminal, ``True`` or ``False`` force it on or off.  A callable is
        called as ``progress(done, total)`` instead.
    functions : None, folder or pair of 'module:function' names
        The model functions.  ``None``: those the module ``QOVA_RB`` is
        bound to (``QOVA_RB.QOVA_Fit``, ``QOVA_RB.QOVA_Derivative``); if it
        is not imported yet, it is imported with the reference functions
        of this package.  A folder holding ``QOVA_Fit.py`` and
        ``QOVA_Derivative.py``: the functions of those names in them.  A
        pair like ``("mymodel.fit:QOVA_Fit", "mymodel.fit:QOVA_Derivative")``:
        functions of importable modules.  Explicit functions serve this
        call only; ``QOVA_RB`` in this process is left as it is.  Worker
        processes import the same functions, by module name or source
        file, before their first chunk; functions they could not import (a
        lambda, one defined in ``__main__``) are refused with a
        FunctionsError (an ImportError) before any worker starts.

    Returns
    -------
    Indicators
        ``(fdr, far, tc, dr, rod)``, the order of ``QOVA_RB``.  ``rod`` is nan, with a RuntimeWarning, when nothing was detected; a
        zero denominator of the others gives nan or inf with NumPy's
        warning, as ``QOVA_RB`` does.  An exception raised in a chunk is
        raised here.
    """
    return evaluate_counts(fault_sample, fault_magnitude, model, workers,
                           backend, client, chunk_size, progress,
                           functions)[0]


def evaluate_counts(fault_sample, fault_magnitude, model, workers=None,
                    backend="process", client=None, chunk_size=None,
                    progress=None, functions=None):
    """``evaluate``, and the integer ``Counts`` its indicators follow from:
    ``(Indicators, Counts)``."""
    x, f = check_batch(model, fault_sample, fault_magnitude)
    chosen = resolve(functions)
    start = time.perf_counter()
    counts = batch_counts(x, f, model, chosen, workers, backend, client,
                          chunk_size, progress)
    fdr, far, dr, rod = indicators_from_counts(counts)
    # whole milliseconds, halves to even, as QOVA_RB rounds its own
    tc = int(round((time.perf_counter() - start) * 1000))
    return (Indicators(float(fdr), float(far), tc, float(dr), float(rod)),
            counts)
