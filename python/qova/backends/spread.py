"""Spreads a checked batch over this process, worker processes or Dask."""
import numbers
import os

from ..search.chunks import (EXHAUSTIVE, check_progress, check_travel, in_order,
                     plan_chunks, reporter)
from .dask import on_cluster
from .pool import in_pool

__all__ = ["BACKENDS", "ALL_CORES", "batch_counts", "check_workers"]

BACKENDS = ("process", "dask")
# ``workers=-1``: one worker per core, as n_jobs=-1 elsewhere
ALL_CORES = -1


def _count(value, what, all_cores=False):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) \
            or not (value >= 1 or (all_cores and value == ALL_CORES)):
        raise ValueError("%s must be a positive integer%s or None, not %r"
                         % (what, ", -1 (every core)" if all_cores else "",
                            value))
    return int(value)


def check_workers(workers):
    """``workers`` as an int, -1 or None; ValueError for anything else."""
    return _count(workers, "workers", all_cores=True)


def _cores():
    return os.cpu_count() or 1


def batch_counts(x, f, model, functions, workers=None, backend="process",
                 client=None, chunk_size=None, progress=None,
                 plan=EXHAUSTIVE):
    """The summed counts of a checked batch (``x``, ``f`` float matrices),
    evaluated with ``functions`` (a ``ModelFunctions``) by the search of
    ``plan``, ``(search, max_size, time_budget)``.

    See ``qova.evaluate`` for the arguments.
    """
    if backend not in BACKENDS:
        raise ValueError("backend must be one of %s, not %r"
                         % (", ".join(repr(b) for b in BACKENDS), backend))
    workers = check_workers(workers)
    chunk_size = _count(chunk_size, "chunk_size")
    if client is not None and backend != "dask":
        raise ValueError("a client is only used with backend='dask'")
    check_progress(progress)
    if backend == "dask":
        if workers == ALL_CORES:
            # a client's workers are all of them; a cluster of our own has
            # one per core
            workers = None if client is not None else _cores()
        elif workers is None and client is None:
            workers = 1
        addresses = check_travel(model, functions)
        return on_cluster(x, f, model, workers, client, chunk_size, progress,
                          addresses, plan)
    if workers is None:
        workers = 1
    elif workers == ALL_CORES:
        workers = _cores()
    chunks = plan_chunks(x.shape[0], workers, chunk_size)
    processes = min(workers, len(chunks))
    addresses = check_travel(model, functions) if processes > 1 else None
    report, close = reporter(progress, len(chunks), "evaluating", rows=chunks)
    try:
        report(0)
        if processes <= 1:
            return in_order(x, f, model, chunks, report, functions, plan,
                            report.within)
        return in_pool(x, f, model, chunks, processes, report, addresses,
                       plan)
    finally:
        close()
