"""Chunks of a batch: how rows are split, what a worker runs on one, progress.

Each chunk is diagnosed where it runs and only its seven integer counts come
back.  The counts of disjoint chunks add up, so the indicators computed from
their sum are those a single ``QOVA_RB`` call over the whole batch returns,
bit for bit: every sample is evaluated on its own.
"""
import pickle
import warnings

from .diagnosis import add_counts, diagnose
from .loader import native
from .progress import Progress

__all__ = ["CHUNKS_PER_WORKER", "plan_chunks", "chunk_counts",
           "check_picklable", "reporter", "in_order"]

# The isolation search costs from nothing (a sample that is not flagged) to
# many model calls, so each worker gets several chunks: one that draws slow
# samples then holds up the end less.
CHUNKS_PER_WORKER = 4


def plan_chunks(m, workers, chunk_size=None):
    """``(start, stop)`` row bounds of the chunks of ``m`` rows.

    By default there are about ``CHUNKS_PER_WORKER`` chunks per worker, and
    never fewer than one row in a chunk.
    """
    if chunk_size is None:
        chunk_size = max(1, -(-m // (workers * CHUNKS_PER_WORKER)))
    return [(start, min(start + chunk_size, m))
            for start in range(0, m, chunk_size)]


def chunk_counts(fault_sample, fault_magnitude, model):
    """The counts of one chunk: what a worker runs.

    Module-level, so that it is sent to workers by reference.  It binds the
    reference model functions as ``qova.native`` does, and keeps the
    warnings of a chunk to itself: a chunk with nothing detected is not a
    batch with nothing detected.  The caller warns once, for the whole.
    """
    native()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return diagnose(fault_sample, fault_magnitude, model).counts


def check_picklable(model):
    """Refuse, with a TypeError naming its type, a model that cannot travel.

    Called before any worker starts: such a model would otherwise fail in
    the first chunk, after the pool or cluster was paid for.
    """
    try:
        pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as exc:
        raise TypeError("the model (a %s.%s) cannot be sent to worker "
                        "processes, as it cannot be pickled: %s: %s"
                        % (type(model).__module__, type(model).__name__,
                           type(exc).__name__, exc))


def reporter(progress, total):
    """A callable(done) and a closer, from the ``progress`` argument."""
    if callable(progress):
        return (lambda done: progress(done, total)), (lambda: None)
    bar = Progress(total, "evaluating chunks", enabled=progress)
    return bar, bar.close


def in_order(x, f, model, chunks, report):
    """The summed counts of the chunks, in this process and in row order, as
    a single call would go."""
    native()
    parts = []
    for start, stop in chunks:
        parts.append(chunk_counts(x[start:stop], f[start:stop], model))
        report(len(parts))
    return add_counts(*parts)
