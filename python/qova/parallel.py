"""The names of parallel evaluation, where they have always been importable."""
from .search.chunks import CHUNKS_PER_WORKER, chunk_counts, plan_chunks
from .backends.dask import MissingDistributed, connect
from .backends.pool import _kept_pool, shutdown  # noqa: F401  (the kept pool's state)
from .backends.spread import BACKENDS, batch_counts

__all__ = ["BACKENDS", "CHUNKS_PER_WORKER", "MissingDistributed",
           "chunk_counts", "plan_chunks", "batch_counts", "connect",
           "shutdown"]
