"""One batch spread over worker processes or a Dask cluster.

The rows are split into chunks of consecutive samples; each chunk is
diagnosed where it runs and only its seven integer counts come back.  The
counts of disjoint chunks add up, so the indicators computed from their sum
are those a single ``QOVA_RB`` call over the whole batch returns, bit for
bit.  Every sample is evaluated on its own, so how the rows are split
cannot change what is decided for any of them.
"""
import numbers
import os
import pickle
import tempfile
import warnings

from .diagnosis import Counts, add_counts, diagnose
from .progress import Progress

__all__ = ["BACKENDS", "CHUNKS_PER_WORKER", "MissingDistributed",
           "chunk_counts", "plan_chunks", "batch_counts", "connect",
           "shutdown"]

BACKENDS = ("process", "dask")
# The isolation search costs from nothing (a sample that is not flagged) to
# many model calls, so each worker gets several chunks: one that draws slow
# samples then holds up the end less.
CHUNKS_PER_WORKER = 4


def chunk_counts(fault_sample, fault_magnitude, model):
    """The counts of one chunk: what a worker runs.

    Module-level, so that it is sent to workers by reference.  It binds the
    reference model functions as ``qova.evaluation.native`` does, and keeps
    the warnings of a chunk to itself: a chunk with nothing detected is not
    a batch with nothing detected.  The caller warns once, for the whole.
    """
    from .evaluation import native
    native()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return diagnose(fault_sample, fault_magnitude, model).counts


def _count(value, what):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) \
            or value < 1:
        raise ValueError("%s must be a positive integer or None, not %r"
                         % (what, value))
    return int(value)


def plan_chunks(m, workers, chunk_size=None):
    """``(start, stop)`` row bounds of the chunks of ``m`` rows.

    By default there are about ``CHUNKS_PER_WORKER`` chunks per worker, and
    never fewer than one row in a chunk.
    """
    if chunk_size is None:
        chunk_size = max(1, -(-m // (workers * CHUNKS_PER_WORKER)))
    return [(start, min(start + chunk_size, m))
            for start in range(0, m, chunk_size)]


def _check_picklable(model):
    # Before any worker starts: a model that cannot travel would otherwise
    # fail in the first chunk, after the pool or cluster was paid for.
    try:
        pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as exc:
        raise TypeError("the model (a %s.%s) cannot be sent to worker "
                        "processes, as it cannot be pickled: %s: %s"
                        % (type(model).__module__, type(model).__name__,
                           type(exc).__name__, exc))


def _check_progress(progress):
    if not (progress is None or isinstance(progress, bool)
            or callable(progress)):
        raise ValueError("progress must be None, True, False or a callable "
                         "(done, total), not %r" % (progress,))


def _reporter(progress, total):
    """A callable(done) and a closer, from the ``progress`` argument."""
    if callable(progress):
        return (lambda done: progress(done, total)), (lambda: None)
    bar = Progress(total, "evaluating chunks", enabled=progress)
    return bar, bar.close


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
        _check_picklable(model)
        return _on_cluster(x, f, model, workers, client, chunk_size,
                           progress)
    if workers is None:
        workers = os.cpu_count() or 1
    if workers > 1:
        _check_picklable(model)
    chunks = plan_chunks(x.shape[0], workers, chunk_size)
    report, close = _reporter(progress, len(chunks))
    try:
        report(0)
        processes = min(workers, len(chunks))
        if processes <= 1:
            return _in_process(x, f, model, chunks, report)
        return _in_pool(x, f, model, chunks, processes, report)
    finally:
        close()


def _in_process(x, f, model, chunks, report):
    # In this process and in row order, as a single call would go.
    from .evaluation import native
    native()
    parts = []
    for start, stop in chunks:
        parts.append(chunk_counts(x[start:stop], f[start:stop], model))
        report(len(parts))
    return add_counts(*parts)


# The worker processes of the last pooled call, kept for the next one:
# starting them costs about as much as evaluating a few thousand samples,
# and a sweep evaluates one batch per rung.
_kept_pool = {"executor": None, "processes": 0}


def shutdown():
    """Stop the worker processes that ``qova.evaluate`` keeps between calls.

    They are stopped at interpreter exit anyway; this frees them earlier.
    """
    executor = _kept_pool["executor"]
    _kept_pool.update(executor=None, processes=0)
    if executor is not None:
        executor.shutdown(wait=True)


def _pool(processes):
    from concurrent.futures import ProcessPoolExecutor
    if _kept_pool["executor"] is None or _kept_pool["processes"] != processes:
        shutdown()
        _kept_pool.update(executor=ProcessPoolExecutor(processes),
                          processes=processes)
    return _kept_pool["executor"]


def _in_pool(x, f, model, chunks, processes, report):
    from concurrent.futures import FIRST_EXCEPTION, wait
    from concurrent.futures.process import BrokenProcessPool
    from .evaluation import native
    # Refused here, in the caller, rather than once per worker: workers that
    # are forked inherit this process's QOVA_RB.
    native()
    parts = []
    pool = _pool(processes)
    pending = set()
    try:
        pending = set(pool.submit(chunk_counts, x[start:stop], f[start:stop],
                                  model) for start, stop in chunks)
        while pending:
            done, pending = wait(pending, return_when=FIRST_EXCEPTION)
            for future in done:
                # re-raises the chunk's exception here
                parts.append(future.result())
                report(len(parts))
    except BaseException as exc:
        for future in pending:
            future.cancel()
        if isinstance(exc, (BrokenProcessPool, KeyboardInterrupt)):
            # a worker died, or is still busy with a cancelled batch: the
            # next call starts afresh
            _kept_pool.update(executor=None, processes=0)
            pool.shutdown(wait=False)
        raise
    return add_counts(*parts)


# ---------------------------------------------------------------- Dask

DISTRIBUTED_HINT = "pip install 'qova-rb[distributed]'"


class MissingDistributed(RuntimeError):
    pass


def _distributed():
    try:
        import distributed
    except ImportError:
        raise MissingDistributed("the dask backend needs dask.distributed, "
                                 "which is not installed (%s)"
                                 % DISTRIBUTED_HINT)
    return distributed


def connect(address, timeout=10):
    """A ``distributed.Client`` of the scheduler at ``address``.

    Raises MissingDistributed without the package, and OSError when the
    scheduler cannot be reached within ``timeout`` seconds.
    """
    distributed = _distributed()
    try:
        return distributed.Client(address, timeout=timeout)
    except (OSError, ValueError, TypeError) as exc:
        raise OSError("cannot reach the Dask scheduler at %s: %s"
                      % (address, str(exc).splitlines()[0] if str(exc)
                         else type(exc).__name__))


def _on_cluster(x, f, model, workers, client, chunk_size, progress):
    distributed = _distributed()
    cluster = None
    if client is None:
        # A cluster of our own, on this machine only, gone when we are done;
        # one thread per worker, since the evaluation holds the GIL; any free
        # port for its web server, so as not to clash with a running one.
        cluster = distributed.LocalCluster(
            n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
            processes=True, host="127.0.0.1", dashboard_address=":0",
            # older releases put their scratch folder in the working one
            local_directory=tempfile.gettempdir())
        client = distributed.Client(cluster)
    try:
        if workers is None:
            workers = max(1, len(client.scheduler_info()["workers"]))
        chunks = plan_chunks(x.shape[0], workers, chunk_size)
        report, close = _reporter(progress, len(chunks))
        try:
            report(0)
            return _submit(distributed, client, x, f, model, chunks, report)
        finally:
            close()
    finally:
        if cluster is not None:
            client.close()
            cluster.close()


def _submit(distributed, client, x, f, model, chunks, report):
    if not chunks:
        return add_counts()
    # sent once to every worker, not once per chunk; under a key of its own,
    # since a key from the model's hash can be released by an earlier call
    # while this one still needs it
    [shared] = client.scatter([model], broadcast=True, hash=False)
    futures = [client.submit(chunk_counts, x[start:stop], f[start:stop],
                             shared, pure=False)
               for start, stop in chunks]
    parts = []
    try:
        for future in distributed.as_completed(futures):
            parts.append(Counts(*future.result()))
            report(len(parts))
    except BaseException:
        client.cancel(futures)
        raise
    return add_counts(*parts)
