"""The names of parallel evaluation, where they have always been importable."""
from .backends.dask import MissingDistributed, connect
from .backends.pool import _kept_pool, shutdown  # noqa: F401  (the kept pool's state)
from .backends.spread import BACKENDS, CHUNKS_PER_WORKER, plan_chunks

__all__ = ["BACKENDS", "CHUNKS_PER_WORKER", "MissingDistributed",
           "plan_chunks", "connect", "shutdown"]
