"""Chunks of a batch: how rows are split, what a worker runs on one, progress.

Each chunk is diagnosed where it runs and only its integer counts come back,
with the warnings of its run that are the batch's (an ``Emitter`` gives them
in the caller, the long-search warning once for the batch).  The counts of
disjoint chunks add up, so the indicators computed from their sum are those
a single ``QOVA_RB`` call over the whole batch returns, bit for bit: every
sample is evaluated on its own.
"""
import collections
import pickle
import warnings

from .batched import diagnose_functions as batched_diagnose
from ..runtime import notices as caller
from .bounds import LONG_SEARCH_MESSAGE
from ..engine.diagnosis import add_counts, indicators_from_counts
from .dispatch import diagnose_with
from ..engine.functions import ModelFunctions, bind_worker, from_addresses
from ..runtime.progress import Progress

__all__ = ["CHUNKS_PER_WORKER", "Plan", "EXHAUSTIVE", "BATCHED", "plan_chunks",
           "chunk_counts", "cluster_chunk_counts",
           "prepare_worker", "check_picklable", "check_travel", "reporter",
           "check_progress", "in_order", "Emitter"]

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


# The search of an evaluation, as chunks run it: the search already chosen by
# the caller ("fast", "exhaustive", or BATCHED, the model functions' batched
# forms), its bounds, and the caller's long-search threshold in seconds
# (None: the one of the process that runs the chunk), which travels with the
# chunk since a worker's own may differ.
Plan = collections.namedtuple("Plan", "search max_size time_budget "
                                      "long_search_seconds")
Plan.__new__.__defaults__ = (None,)
EXHAUSTIVE = Plan("exhaustive", None, None)
BATCHED = "batched"


def chunk_counts(fault_sample, fault_magnitude, model, addresses,
                 plan=EXHAUSTIVE):
    """The counts of one chunk and the warnings of its run: what a worker
    runs.

    Module-level, so that it is sent to workers by reference.  It binds the
    worker's ``QOVA_RB`` to the model functions at ``addresses`` (imported
    once per worker).  The warnings of the chunk's own indicators stay with
    it (a chunk with nothing detected is not a batch with nothing detected:
    the caller warns once, for the whole); the others, such as NumPy's for
    an overflow in a sample, come back as ``(category, message)`` pairs.
    """
    namespace = bind_worker(addresses)
    # the functions just bound, at the addresses whose modules hold their
    # batched forms
    bound = ModelFunctions(namespace["QOVA_Fit"], namespace["QOVA_Derivative"],
                           tuple(addresses))
    return _quiet_counts(namespace, fault_sample, fault_magnitude, model,
                         plan, functions=bound)


# Where a Dask worker's import of the model functions fails, the error says
# what each worker needs.
CLUSTER_WORKER = ("a Dask worker (each worker must be able to import the "
                  "model functions, or read their files)")


def cluster_chunk_counts(fault_sample, fault_magnitude, model, addresses,
                         plan=EXHAUSTIVE):
    """The counts of one chunk on a Dask worker.

    A Dask worker may run tasks of several callers in threads at once, so
    its ``QOVA_RB`` is left as it is: the chunk is evaluated with a copy of
    its namespace holding the model functions at ``addresses``.
    """
    imported = from_addresses(addresses, CLUSTER_WORKER)
    return _quiet_counts(imported.namespace(), fault_sample, fault_magnitude,
                         model, plan, functions=imported)


def prepare_worker(addresses):
    """Process pool initializer: the model functions are imported and bound
    before the first chunk, so that a worker that cannot import them fails
    at once."""
    bind_worker(addresses)


def _quiet_counts(namespace, fault_sample, fault_magnitude, model, plan,
                  progress=None, functions=None):
    # ``functions``: the ModelFunctions of ``namespace``, whose batched forms
    # a BATCHED plan runs
    search, max_size, time_budget, seconds = Plan(*plan)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if search == BATCHED:
            # no bar of its own: the caller's moves over chunks
            counts = batched_diagnose(
                functions, fault_sample, fault_magnitude, model,
                max_size=max_size, time_budget=time_budget,
                progress=False if progress is None else progress,
                warn=False, long_search_seconds=seconds).counts
        else:
            # the cut warning is the caller's, once for the whole; the
            # long-search one comes back with the run's
            counts = diagnose_with(namespace, fault_sample, fault_magnitude,
                                   model, search, max_size, time_budget,
                                   progress=progress, warn=False,
                                   long_search_seconds=seconds).counts
    return counts, _run_warnings(seen, counts)


def _run_warnings(seen, counts):
    """The warnings of a chunk's run less those of its own indicators, which
    ``indicators_from_counts`` gives for its counts exactly as the engine
    gave them; each as a ``(category, message)`` pair that can travel."""
    with warnings.catch_warnings(record=True) as own:
        warnings.simplefilter("always")
        indicators_from_counts(counts)
    left = [(w.category, str(w.message)) for w in seen]
    for w in own:
        key = (w.category, str(w.message))
        if key in left:
            left.remove(key)
    return [(category if _travels(category) else RuntimeWarning, message)
            for category, message in left]


def _travels(category):
    try:
        pickle.dumps(category)
    except Exception:
        return False
    return True


class Emitter(object):
    """Gives, in this process, the run's warnings that the chunks of one
    batch bring back: each as its chunk comes back, but the long-search
    warning only once for the batch (every chunk with a long sample brings
    it)."""

    def __init__(self):
        self.long_search_given = False

    def __call__(self, found):
        for category, message in found:
            if message == LONG_SEARCH_MESSAGE:
                if self.long_search_given:
                    continue
                self.long_search_given = True
            caller.warn(message, category)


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


def check_travel(model, functions):
    """The addresses of the model functions, once the model is known to
    pickle and the functions to be importable by other processes.

    Called before any worker starts.  Raises TypeError for the model and
    FunctionsError for the functions, each naming the fault.
    """
    check_picklable(model)
    return functions.require_addresses()


def reporter(progress, total, label="evaluating chunks", rows=None,
             unit="samples"):
    """A callable(done) and a closer, from the ``progress`` argument:
    ``progress(done, total)`` for a callable, else a bar (None: on a
    terminal; True, False: forced).

    With ``rows`` (the row bounds of the chunks), the bar counts samples:
    ``report(done)`` moves it to the end of the chunks done, and
    ``report.within(rows_done)``, for a search in this process, moves it
    inside a chunk.  A callable is told of chunks only."""
    if callable(progress):
        report = lambda done: progress(done, total)  # noqa: E731
        report.within = None
        return report, (lambda: None)
    if rows is None:
        bar = Progress(total, label, enabled=progress, unit=unit)
        # a fractional count moves the bar inside one of the ``total``
        bar.within = bar if bar.enabled else None
        return bar, bar.close
    sizes = [stop - start for start, stop in rows]
    bar = Progress(sum(sizes), label, enabled=progress, unit=unit)
    # rows done in completion order: chunks may finish in any order, but
    # only their number is known here
    ordered = sorted(sizes)

    def report(done):
        bar(sum(ordered[:done]))
    report.within = bar if bar.enabled else None
    return report, bar.close


def check_progress(progress):
    """Refuse a ``progress`` that is none of None, a bool or a callable."""
    if not (progress is None or isinstance(progress, bool)
            or callable(progress)):
        raise ValueError("progress must be None, True, False or a callable "
                         "(done, total), not %r" % (progress,))


def in_order(x, f, model, chunks, report, functions, plan=EXHAUSTIVE,
             within=None):
    """The summed counts of the chunks, in this process and in row order, as
    a single call would go.  ``QOVA_RB`` here is left as it is.

    ``within(rows_done)``, if given, is told of the samples done inside a
    chunk as they finish."""
    namespace = functions.namespace()
    emit = Emitter()
    parts = []
    for start, stop in chunks:
        inner = None
        if within is not None:
            inner = (lambda done, total, start=start, stop=stop:
                     within(start + (stop - start) * done / max(total, 1)))
        counts, found = _quiet_counts(namespace, x[start:stop],
                                      f[start:stop], model, plan, inner,
                                      functions)
        emit(found)
        parts.append(counts)
        report(len(parts))
    return add_counts(*parts)
