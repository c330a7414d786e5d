"""Spreads a checked batch over this process, worker processes or Dask."""
import numbers
import os

from .chunks import check_picklable, in_order, plan_chunks, reporter
from .dask_backend import on_cluster
from .pool import in_pool

__all__ = ["BACKENDS", "batch_counts"]

BACKENDS = ("process", "dask")


def _count(value, what):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) \
            or value < 1:
        raise ValueError("%s must be a positive integer or None, not %r"
                         % (what, value))
    return int(value)


def _check_progress(progress):
    if not (progress is None or isinstance(progress, bool)
            or callable(progress)):
        raise ValueError("progress must be None, True, False or a callable "
                         "(done, total), not %r" % (progress,))


def batch_counts(x, f, model, workers=None, backend="process", client=None,
                 chunk_size=None, progress=None):
    """The summed counts of a checked batch (``x``, ``f`` float matrices).

    See ``qova.evaluate`` for the arguments.
    """
    if backend not in BACKENDS:
        raise ValueError("backend must be one of %s, not %r"
                         % (", ".join(repr(b) for b in BACKENDS), backend))
    workers = _count(workers, "workers")
    chunk_size = _count(chunk_size, "chunk_size")
    if client is not None and backend != "dask":
        raise ValueError("a client is only used with backend='dask'")
    _check_progress(progress)
    if backend == "dask":
        check_picklable(model)
        return on_cluster(x, f, model, workers, client, chunk_size, progress)
    if workers is None:
        workers = os.cpu_count() or 1
    if workers > 1:
        check_picklable(model)
    chunks = plan_chunks(x.shape[0], workers, chunk_size)
    report, close = reporter(progress, len(chunks))
    try:
        report(0)
        processes = min(workers, len(chunks))
        if processes <= 1:
            return in_order(x, f, model, chunks, report)
        return in_pool(x, f, model, chunks, processes, report)
    finally:
        close()
