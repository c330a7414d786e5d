"""The worker processes of this machine, kept between calls until ``shutdown``."""
import sys

from ..search.chunks import EXHAUSTIVE, Emitter, chunk_counts, prepare_worker
from ..engine.diagnosis import add_counts

__all__ = ["in_pool", "shutdown"]

# The worker processes of the last pooled call, kept for the next one:
# starting them costs about as much as evaluating a few thousand samples,
# and a sweep evaluates one batch per rung.
# Its workers are bound to the model functions they were started with.
_kept_pool = {"executor": None, "processes": 0, "functions": None}


def shutdown():
    """Stop the worker processes that ``qova.evaluate`` keeps between calls.

    They are stopped at interpreter exit anyway; this frees them earlier.
    """
    executor = _kept_pool["executor"]
    _kept_pool.update(executor=None, processes=0, functions=None)
    if executor is not None:
        executor.shutdown(wait=True)


def _pool(processes, addresses):
    # multiprocessing is loaded by the first pooled call, not by import qova
    from concurrent.futures import ProcessPoolExecutor
    if _kept_pool["executor"] is None or _kept_pool["processes"] != processes \
            or _kept_pool["functions"] != addresses:
        shutdown()
        if sys.version_info >= (3, 7):
            executor = ProcessPoolExecutor(processes,
                                           initializer=prepare_worker,
                                           initargs=(addresses,))
        else:
            # no initializer before 3.7: the first chunk binds them
            executor = ProcessPoolExecutor(processes)
        _kept_pool.update(executor=executor, processes=processes,
                          functions=addresses)
    return _kept_pool["executor"]


def in_pool(x, f, model, chunks, processes, report, addresses,
            plan=EXHAUSTIVE):
    """The summed counts of the chunks, evaluated by ``processes`` workers
    bound to the model functions at ``addresses``, with the search of
    ``plan``."""
    from concurrent.futures import FIRST_EXCEPTION, wait
    from concurrent.futures.process import BrokenProcessPool
    parts = []
    emit = Emitter()
    pool = _pool(processes, addresses)
    pending = set()
    try:
        pending = set(pool.submit(chunk_counts, x[start:stop], f[start:stop],
                                  model, addresses, plan)
                      for start, stop in chunks)
        while pending:
            done, pending = wait(pending, return_when=FIRST_EXCEPTION)
            for future in done:
                # re-raises the chunk's exception here
                counts, found = future.result()
                emit(found)
                parts.append(counts)
                report(len(parts))
    except BaseException as exc:
        for future in pending:
            future.cancel()
        if isinstance(exc, (BrokenProcessPool, KeyboardInterrupt)):
            # a worker died, or is still busy with a cancelled batch: the
            # next call starts afresh
            _kept_pool.update(executor=None, processes=0, functions=None)
            pool.shutdown(wait=False)
        raise
    return add_counts(*parts)
