"""The worker processes of this machine, kept between calls until ``shutdown``.

This is the package's one process pool: every search that runs tasks in
worker processes of this machine runs them here.
"""
import sys

from .base import Backend
from .watchdog import guard_worker
from ..engine.functions import bind_worker

__all__ = ["KeptPool", "shutdown"]

# The worker processes of the last pooled call, kept for the next one:
# starting them costs about as much as evaluating a few thousand samples,
# and a sweep evaluates one batch per rung.  Its workers are bound to the
# model functions at ``functions`` (None: to none in particular).
_kept_pool = {"executor": None, "processes": 0, "functions": None}


def shutdown():
    """Stop the worker processes that qova keeps between calls.

    They are stopped at interpreter exit anyway; this frees them earlier.
    """
    executor = _kept_pool["executor"]
    _kept_pool.update(executor=None, processes=0, functions=None)
    if executor is not None:
        executor.shutdown(wait=True)


# Seconds to wait for a terminated worker to be gone.
STOP_SECONDS = 2.0


def prepare_worker(addresses):
    """Process pool initializer: the worker goes with its parent
    (``guard_worker``), and the model functions (none for None) are
    imported and bound before the first task, so that a worker that cannot
    import them fails at once."""
    guard_worker()
    if addresses is not None:
        bind_worker(addresses)


def _guarded(task, *args):
    # before 3.7 there is no initializer: each task guards its worker
    guard_worker()
    return task(*args)


def _stop(pool):
    """Drop ``pool`` and end its workers now, whatever they run or have
    queued: an interrupted call must not wait for its chunks."""
    _kept_pool.update(executor=None, processes=0, functions=None)
    processes = list((getattr(pool, "_processes", None) or {}).values())
    if sys.version_info >= (3, 9):
        pool.shutdown(wait=False, cancel_futures=True)
    else:
        pool.shutdown(wait=False)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(STOP_SECONDS)


def _pool(processes, addresses, most=None):
    # multiprocessing is loaded by the first pooled call, not by import qova
    from concurrent.futures import ProcessPoolExecutor
    kept = _kept_pool["executor"]
    # tasks that need no model functions run in any kept pool; a kept pool
    # of up to ``most`` processes serves a call that needs fewer (a small
    # batch's few chunks), rather than being started again
    rebind = addresses is not None and _kept_pool["functions"] != addresses
    fits = processes <= _kept_pool["processes"] <= max(processes, most or 0)
    if kept is None or not fits or rebind:
        shutdown()
        if sys.version_info >= (3, 7):
            executor = ProcessPoolExecutor(processes,
                                           initializer=prepare_worker,
                                           initargs=(addresses,))
        else:
            # no initializer before 3.7: tasks import what they need
            executor = ProcessPoolExecutor(processes)
        _kept_pool.update(executor=executor, processes=processes,
                          functions=addresses)
    return _kept_pool["executor"]


class KeptPool(Backend):
    """The kept pool of ``processes`` workers (or of up to ``most``, if one
    is kept), bound to the model functions at ``addresses`` (None: tasks
    that need none)."""

    where = "a worker process"
    remote = True

    def __init__(self, processes, addresses=None, most=None):
        self.workers = processes
        self.addresses = addresses
        self.most = most

    def map(self, task, payloads, shared=()):
        from concurrent.futures import FIRST_COMPLETED, wait
        from concurrent.futures.process import BrokenProcessPool
        pool = _pool(self.workers, self.addresses, self.most)
        shared = tuple(shared)
        if sys.version_info < (3, 7):
            shared = (task,) + shared
            task = _guarded
        pending = set()
        index = {}
        try:
            for position, payload in enumerate(payloads):
                future = pool.submit(task, *(shared + tuple(payload)))
                index[future] = position
            pending = set(index)
            while pending:
                done, pending = wait(pending, return_when=FIRST_COMPLETED)
                # in submission order within one wake-up
                for future in sorted(done, key=index.get):
                    # re-raises the task's exception here
                    yield index[future], future.result()
        except BaseException as exc:
            # a worker died, the call was stopped (an interrupt, a
            # terminate request turned into an exception), or its caller
            # stopped taking results while workers are busy with it: the
            # workers end now, and the next call starts afresh
            if isinstance(exc, BrokenProcessPool) or (
                    not isinstance(exc, (Exception, GeneratorExit))) or (
                    isinstance(exc, GeneratorExit)
                    and any(future.running() for future in index)):
                for future in index:
                    future.cancel()
                _stop(pool)
            raise
        finally:
            for future in pending:
                future.cancel()
