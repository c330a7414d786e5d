"""Evaluates one batch: checks it, spreads it, turns its counts into indicators."""
import collections
import time

from .batches import check_batch
from .diagnosis import indicators_from_counts
from .spread import batch_counts

__all__ = ["evaluate", "Indicators"]

Indicators = collections.namedtuple("Indicators", "fdr far dr rod tc")
Indicators.__doc__ = """The five indicators of one batch, as Python numbers.

fdr: % of truly faulty entries isolated; far: % of fault-free entries
isolated; dr: detected samples as % of truly faulty samples; rod: % of
detected samples whose first isolated variable is the one of largest fault
(nan when nothing was detected); tc: time of detection and isolation, ms."""


def evaluate(fault_sample, fault_magnitude, model, workers=None,
             backend="process", client=None, chunk_size=None, progress=None):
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
    model : PCAModel or AutoencoderModel
        Evaluated with the reference model functions.  Off this process it
        travels by pickle, so it must pickle (a TypeError naming its type
        says so before any worker starts), and the model functions must be
        pure: each chunk sees only its own rows.
    workers : int or None
        Processes to use.  ``1`` evaluates in this process, without a pool.
        ``None``: one per core for ``"process"``; for ``"dask"``, the
        workers of ``client``, or one per core in the local cluster.
        There are never more processes than chunks.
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

    Returns
    -------
    Indicators
        ``rod`` is nan, with a RuntimeWarning, when nothing was detected; a
        zero denominator of the others gives nan or inf with NumPy's
        warning, as ``QOVA_RB`` does.  An exception raised in a chunk is
        raised here.
    """
    x, f = check_batch(model, fault_sample, fault_magnitude)
    start = time.perf_counter()
    counts = batch_counts(x, f, model, workers, backend, client, chunk_size,
                          progress)
    fdr, far, dr, rod = indicators_from_counts(counts)
    # whole milliseconds, halves to even, as QOVA_RB rounds its own
    tc = int(round((time.perf_counter() - start) * 1000))
    return Indicators(float(fdr), float(far), float(dr), float(rod), tc)
