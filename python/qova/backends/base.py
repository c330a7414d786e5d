"""The interface of a backend, and the one that runs tasks in this process."""

__all__ = ["Backend", "ThisProcess"]


class Backend(object):
    """Runs ``task(*shared, *payload)`` for every payload somewhere.

    Attributes
    ----------
    workers : int
        Tasks run at once.
    where : str
        Who runs the tasks, as an import error names it.
    remote : bool
        Whether tasks run in other processes (their arguments then travel
        by pickle, and the task must be importable by name).
    """

    workers = 1
    where = "this process"
    remote = False

    def map(self, task, payloads, shared=()):
        """``(index, result)`` of every payload, as each completes; the
        first task's exception is raised here, and the tasks not yet
        started are cancelled.  ``shared``: arguments of every task, sent
        once where the backend can."""
        raise NotImplementedError

    def close(self):
        """Release what this backend started for one call."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ThisProcess(Backend):
    """Every task in this process, in order."""

    def map(self, task, payloads, shared=()):
        shared = tuple(shared)
        for index, payload in enumerate(payloads):
            yield index, task(*(shared + tuple(payload)))
