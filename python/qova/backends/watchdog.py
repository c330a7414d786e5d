"""A worker process that goes with its parent, however the parent ends.

A worker started by the kept pool calls ``guard_worker()`` first: the
parent alone answers an interrupt (it stops its workers itself), and a
thread of the worker ends it once the parent is gone, so that a parent
killed outright (SIGKILL, a crash, the console closed) leaves no worker
computing for no one and holding its output open.
"""
import os
import signal
import threading
import time

__all__ = ["POLL_SECONDS", "guard_worker", "parent_gone"]

# How often the worker looks for its parent: the longest a worker outlives it.
POLL_SECONDS = 0.2

_guarded = {"parent": None}


def _parent_process():
    # Windows keeps a process's parent id after the parent ends; the parent's
    # process handle that multiprocessing holds (3.8 on) tells instead.
    try:
        from multiprocessing import parent_process
    except ImportError:
        return None
    return parent_process()


def parent_gone(parent):
    """Whether the parent of this process, ``parent`` by its id when this
    process started, has ended."""
    if os.name == "nt":
        process = _parent_process()
        return process is not None and not process.is_alive()
    # POSIX gives an orphan a new parent (init, or a subreaper)
    return os.getppid() != parent


def _watch(parent):
    while not parent_gone(parent):
        time.sleep(POLL_SECONDS)
    # no clean-up to wait for: the results have no one to go to
    os._exit(1)


def guard_worker():
    """Make this worker process ignore interrupts, end on a terminate
    request whatever handler it inherited, and end on its own once its
    parent has.  Done once per process."""
    if _guarded["parent"] is not None:
        return
    # the parent as it is now: the caller, or a fork server that lives as
    # long as the caller
    parent = _guarded["parent"] = os.getppid()
    if threading.current_thread() is threading.main_thread():
        # an interrupt at the console reaches the whole process group: the
        # parent stops the workers, which must not print one traceback each
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        # a forked worker inherits its parent's handlers: terminate() must
        # end the worker, not raise in the task it runs
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    watcher = threading.Thread(target=_watch, args=(parent,),
                               name="qova-parent-watch")
    watcher.daemon = True
    watcher.start()
