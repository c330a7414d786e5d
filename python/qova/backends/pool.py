"""The worker processes of this machine, kept between calls until ``shutdown``.

This is the package's one process pool: every search that runs tasks in
worker processes of this machine runs them here.

Each worker has a pipe of its own and is given one task at a time by the
calling thread; no thread of ours or of the standard library sits between
them.  So an interrupted call ends its workers at once and completely: there
is no feeder thread that can block on a full pipe, no queue to drain, no
manager thread to print a traceback while the interpreter exits.  A task
may ``tell`` its caller something while it runs (a sample searched for
long): the note comes back on the same pipe, before the task's reply.
"""
import atexit
import os
import pickle
import traceback

from .base import Backend, listening
from .watchdog import guard_worker
from ..engine.functions import bind_worker

__all__ = ["KeptPool", "shutdown"]

# The worker processes of the last pooled call, kept for the next one:
# starting them costs about as much as evaluating a few thousand samples,
# and a sweep evaluates one batch per rung.  Its workers are bound to the
# model functions at ``functions`` (None: to none in particular).
_kept_pool = {"executor": None, "processes": 0, "functions": None}

# The environment variable that names how worker processes start ("fork",
# "spawn", "forkserver"); unset or empty: the platform's default.  A process
# forked from a parent with threads may inherit a lock held by one of them
# (an instrumented allocator's, say); a spawned one starts clean.
START_METHOD_VARIABLE = "QOVA_START_METHOD"

# Seconds to wait for a worker to end once asked or terminated.
STOP_SECONDS = 2.0

# Handles one wait may watch on Windows (WaitForMultipleObjects takes 64).
WINDOWS_WAIT_HANDLES = 60
# Seconds between the looks over groups of handles when one wait cannot
# watch them all.
GROUP_POLL_SECONDS = 0.01

# Why a call failed when one of its workers ended.
BROKEN = ("A process in the process pool was terminated abruptly while the "
          "future was running or pending.")

# What a worker is sent: the task and shared arguments of a call, then the
# payloads of its tasks; None asks it to end.  What it sends back: a task's
# reply (ok, value, traceback text), or a note the task tells while it runs.
_CALL, _TASK, _NOTE = "call", "task", "note"


def shutdown():
    """Stop the worker processes that qova keeps between calls.

    They are stopped at interpreter exit anyway; this frees them earlier.
    """
    workers = _kept_pool["executor"]
    _kept_pool.update(executor=None, processes=0, functions=None)
    if workers is not None:
        workers.close()


def _broken_pool(message):
    # the standard library's exception for it, which callers already catch
    from concurrent.futures.process import BrokenProcessPool
    return BrokenProcessPool(message)


class RemoteTraceback(Exception):
    """The traceback of a task's exception in the worker that raised it,
    attached as that exception's cause."""

    def __init__(self, tb):
        Exception.__init__(self, tb)
        # named as the standard pool names it, where callers read it
        self.tb = tb

    def __str__(self):
        return self.tb


def _dumps(obj):
    from multiprocessing.reduction import ForkingPickler
    return bytes(ForkingPickler.dumps(obj, pickle.HIGHEST_PROTOCOL))


def _failure(exc):
    """The reply that carries ``exc`` and its traceback back to the parent,
    or, if ``exc`` cannot be pickled, a RuntimeError that names it."""
    text = "".join(traceback.format_exception(type(exc), exc,
                                              exc.__traceback__))
    try:
        reply = _dumps((False, exc, text))
        # an exception that pickles but cannot be rebuilt would fail the
        # parent's reading of it instead
        pickle.loads(reply)
        return reply
    except Exception:
        return _dumps((False, RuntimeError("%s: %s" % (type(exc).__name__,
                                                       exc)), text))


def _serve(connection, addresses):
    """A worker: one task at a time from ``connection``, its reply sent back,
    until told to end or its parent is gone."""
    guard_worker()
    try:
        if addresses is not None:
            bind_worker(addresses)
    except BaseException as exc:
        # every task of this worker fails with the reason, where the caller
        # sees it, rather than the worker ending without a word
        unbound = exc
    else:
        unbound = None
    task, shared = None, ()
    while True:
        try:
            data = connection.recv_bytes()
        except (EOFError, OSError):
            return
        try:
            message = pickle.loads(data)
            if message is None:
                return
            kind, content = message
            if kind == _CALL:
                task, shared = content
                continue
            if unbound is not None:
                raise unbound
            with listening(lambda note: connection.send_bytes(
                    _dumps((_NOTE, note)))):
                value = task(*(shared + tuple(content)))
            reply = _dumps((True, value, None))
        except BaseException as exc:
            reply = _failure(exc)
        try:
            connection.send_bytes(reply)
        except (EOFError, OSError):
            return


def _wait(objects):
    """Those of ``objects`` (connections and process sentinels) that are
    ready, waiting until one is."""
    from multiprocessing.connection import wait
    if os.name != "nt" or len(objects) <= WINDOWS_WAIT_HANDLES:
        return wait(objects)
    groups = [objects[start:start + WINDOWS_WAIT_HANDLES]
              for start in range(0, len(objects), WINDOWS_WAIT_HANDLES)]
    while True:
        for group in groups:
            ready = wait(group, timeout=0)
            if ready:
                return ready
        wait(groups[0], timeout=GROUP_POLL_SECONDS)


def _context():
    """The multiprocessing context the workers start from."""
    import multiprocessing
    method = os.environ.get(START_METHOD_VARIABLE) or None
    methods = multiprocessing.get_all_start_methods()
    if method is not None and method not in methods:
        raise ValueError("%s=%s: processes start here by %s"
                         % (START_METHOD_VARIABLE, method, ", ".join(methods)))
    return multiprocessing.get_context(method)


class _Worker(object):
    """One worker process and the parent's end of its pipe."""

    def __init__(self, context, addresses):
        self.connection, child = context.Pipe(duplex=True)
        # not a daemon, so that a model function may start processes of
        # its own; shutdown() at exit ends it
        self.process = context.Process(target=_serve,
                                       args=(child, addresses),
                                       name="qova-worker")
        self.process.start()
        child.close()
        # the call whose shared arguments it holds, and the tasks' replies
        # it owes: its reply to a task of an earlier call is read and let go
        self.call = None
        self.owed = None

    def send(self, message):
        self.connection.send_bytes(_dumps(message))


class _Workers(object):
    """``processes`` worker processes, bound to the model functions at
    ``addresses`` (None: to none)."""

    def __init__(self, processes, addresses):
        context = _context()
        self.workers = []
        self.calls = 0
        try:
            for _ in range(processes):
                self.workers.append(_Worker(context, addresses))
        except BaseException:
            self.terminate()
            raise

    def healthy(self):
        """Whether every worker is still running."""
        return all(worker.process.is_alive() for worker in self.workers)

    def run(self, task, payloads, shared, notes=None):
        """``(index, result)`` of every payload, as each completes, in the
        order of the payloads among those that complete together; what a
        task tells while it runs goes to ``notes`` as it comes."""
        self.calls += 1
        call = self.calls
        todo = iter(enumerate(payloads))
        idle = [worker for worker in self.workers if worker.owed is None]
        busy = {worker.connection: worker for worker in self.workers
                if worker.owed is not None}
        exhausted = False
        while True:
            while idle and not exhausted:
                item = next(todo, None)
                if item is None:
                    exhausted = True
                    break
                worker = idle.pop()
                try:
                    if worker.call != call:
                        worker.send((_CALL, (task, shared)))
                        worker.call = call
                    worker.send((_TASK, tuple(item[1])))
                except (EOFError, OSError):
                    # it ended between tasks
                    raise _broken_pool(BROKEN)
                worker.owed = (call, item[0])
                busy[worker.connection] = worker
            if not busy:
                return
            ready = _wait(list(busy) + [worker.process.sentinel
                                        for worker in busy.values()])
            replies = []
            for connection in [c for c in busy if c in ready]:
                worker = busy[connection]
                try:
                    data = connection.recv_bytes()
                except (EOFError, OSError):
                    # it ended while replying: the sentinel tells
                    continue
                message = pickle.loads(data)
                if message[0] == _NOTE:
                    # a note of the task under way, for this call only
                    if notes is not None and worker.owed[0] == call:
                        notes(message[1])
                    continue
                owed, worker.owed = worker.owed, None
                del busy[connection]
                idle.append(worker)
                if owed[0] == call:
                    replies.append((owed[1], message))
            if any(worker.process.sentinel in ready
                   for worker in busy.values()):
                raise _broken_pool(BROKEN)
            for index, message in sorted(replies, key=lambda reply: reply[0]):
                ok, value, text = message
                if not ok:
                    if text is not None:
                        value.__cause__ = RemoteTraceback(
                            "\n'''\n%s'''" % text)
                    raise value
                yield index, value

    def close(self):
        """End the workers: the idle ones when asked, the busy ones (whose
        results are for no one) at once."""
        for worker in self.workers:
            if worker.owed is None and worker.process.is_alive():
                try:
                    worker.send(None)
                except (EOFError, OSError):
                    pass
            else:
                worker.process.terminate()
        self._join()

    def terminate(self):
        """End every worker now, whatever it runs."""
        for worker in self.workers:
            worker.process.terminate()
        self._join()

    def _join(self):
        for worker in self.workers:
            worker.process.join(STOP_SECONDS)
            if worker.process.is_alive() and hasattr(worker.process, "kill"):
                # a worker that took no notice of its terminate request
                worker.process.kill()
                worker.process.join(STOP_SECONDS)
            worker.connection.close()


def _stop(workers):
    """Drop ``workers`` and end them now, whatever they run: an interrupted
    call must not wait for its chunks."""
    if _kept_pool["executor"] is workers:
        _kept_pool.update(executor=None, processes=0, functions=None)
    workers.terminate()


_exit_hook = {"registered": False}


def _pool(processes, addresses, most=None):
    kept = _kept_pool["executor"]
    # tasks that need no model functions run in any kept pool; a kept pool
    # of up to ``most`` processes serves a call that needs fewer (a small
    # batch's few chunks), rather than being started again
    rebind = addresses is not None and _kept_pool["functions"] != addresses
    fits = processes <= _kept_pool["processes"] <= max(processes, most or 0)
    if kept is None or not fits or rebind or not kept.healthy():
        shutdown()
        if not _exit_hook["registered"]:
            # before multiprocessing's own exit hook, which would wait for
            # the workers instead of ending them
            atexit.register(shutdown)
            _exit_hook["registered"] = True
        _kept_pool.update(executor=_Workers(processes, addresses),
                          processes=processes, functions=addresses)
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

    def map(self, task, payloads, shared=(), notes=None):
        from concurrent.futures.process import BrokenProcessPool
        workers = _pool(self.workers, self.addresses, self.most)
        results = workers.run(task, payloads, tuple(shared), notes)
        try:
            for item in results:
                yield item
        except BaseException as exc:
            # a worker died, the call was stopped (an interrupt, a terminate
            # request turned into an exception), or its caller stopped
            # taking results while workers are busy with it: the workers end
            # now, and the next call starts afresh.  A task's own exception
            # leaves them: the busy ones finish, and their replies are let go.
            owing = any(worker.owed is not None
                        for worker in workers.workers)
            if not isinstance(exc, (Exception, GeneratorExit)) or (
                    isinstance(exc, BrokenProcessPool)) or (
                    isinstance(exc, GeneratorExit) and owing):
                _stop(workers)
            raise
        finally:
            results.close()
