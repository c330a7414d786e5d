"""Where evaluate and sweep run their batches: this process, worker
processes, or a Dask cluster."""
from ..backends.dask import connect

__all__ = ["Spread"]


class Spread(object):
    """The keywords of ``evaluate`` that --workers, --scheduler and
    --functions ask for; a scheduler's client is closed on the way out.

    ``args.connect_timeout``: the seconds to wait for the scheduler.
    """

    def __init__(self, args):
        self.args = args
        self.client = None

    def __enter__(self):
        functions = self.args.functions
        if self.args.scheduler is None:
            return dict(workers=self.args.workers, functions=functions)
        self.client = connect(self.args.scheduler,
                              timeout=self.args.connect_timeout)
        return dict(workers=self.args.workers, backend="dask",
                    client=self.client, functions=functions)

    def __exit__(self, *exc):
        if self.client is not None:
            self.client.close()
        return False
