"""Chunks of a batch evaluated on a Dask cluster, given or started here."""
import os
import tempfile

from ..search.chunks import (EXHAUSTIVE, Emitter, cluster_chunk_counts, plan_chunks,
                     reporter)
from ..engine.diagnosis import Counts, add_counts

__all__ = ["MissingDistributed", "DISTRIBUTED_HINT", "connect", "on_cluster"]

DISTRIBUTED_HINT = "pip install 'qova-rb[distributed]'"


class MissingDistributed(RuntimeError):
    """The Dask backend was asked for without dask.distributed installed."""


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


def on_cluster(x, f, model, workers, client, chunk_size, progress,
               addresses, plan=EXHAUSTIVE):
    """The summed counts of a checked batch, evaluated on ``client``'s
    cluster, or on a local one started and closed for this call, with the
    model functions at ``addresses`` (each worker imports them)."""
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
        report, close = reporter(progress, len(chunks), "evaluating",
                                 rows=chunks)
        try:
            report(0)
            return _submit(distributed, client, x, f, model, chunks, report,
                           addresses, plan)
        finally:
            close()
    finally:
        if cluster is not None:
            client.close()
            cluster.close()


def _submit(distributed, client, x, f, model, chunks, report, addresses,
            plan):
    if not chunks:
        return add_counts()
    # sent once to every worker, not once per chunk; under a key of its own,
    # since a key from the model's hash can be released by an earlier call
    # while this one still needs it
    [shared] = client.scatter([model], broadcast=True, hash=False)
    futures = [client.submit(cluster_chunk_counts, x[start:stop],
                             f[start:stop], shared, addresses, plan,
                             pure=False)
               for start, stop in chunks]
    parts = []
    emit = Emitter()
    try:
        for future in distributed.as_completed(futures):
            counts, found = future.result()
            emit(found)
            parts.append(Counts(*counts))
            report(len(parts))
    except BaseException:
        client.cancel(futures)
        raise
    return add_counts(*parts)
