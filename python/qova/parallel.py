"""The names of parallel evaluation, where they have always been importable."""
from .chunks import CHUNKS_PER_WORKER, chunk_counts, plan_chunks
from .dask_backend import MissingDistributed, connect
from .pool import _kept_pool, shutdown  # noqa: F401  (the kept pool's state)
from .spread import BACKENDS, batch_counts

__all__ = ["BACKENDS", "CHUNKS_PER_WORKER", "MissingDistributed",
           "chunk_counts", "plan_chunks", "batch_counts", "connect",
           "shutdown"]
