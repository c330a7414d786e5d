"""Leak check of a repeated call, one line per case.

    assert_no_leak(call, watched=[...], raises=ValueError)

calls `call` WARMUP times so that every cache the interpreter, NumPy and the
module fill on first use is filled, takes a snapshot, calls it CALLS times
more, and takes a second one. Between the two, after a full collection:

- sys.getallocatedblocks() may grow by at most BLOCK_TOLERANCE blocks. A
  reference lost once per call keeps one object per call alive, CALLS blocks
  at least; what the interpreter caches on its own (free lists, interned
  strings, method caches) stays below the tolerance once warmed up. Growth
  beyond it is measured once more over as many calls: a leak grows again,
  a cache filled late does not. Where the allocator counts no blocks
  (PYTHONMALLOC=malloc, the sanitizer run), the memory that tracemalloc
  traces from the first snapshot on is measured instead, in bytes, with
  BYTE_TOLERANCE.
- the reference count of every watched object must be exactly the same: a
  count that drifts by one per call is a missing or a surplus release.
"""
import gc
import os
import sys
import tracemalloc

import QOVA_RB

THOROUGH = bool(os.environ.get("QOVA_THOROUGH"))
CALLS = 10000 if THOROUGH else 1000
WARMUP = 100
# CPython 3.8 to 3.10 were seen to settle up to 34 blocks late; a lost
# reference costs CALLS blocks at least, far above this.
BLOCK_TOLERANCE = 64
# The same allowance in bytes: 64 small objects of 64 bytes.
BYTE_TOLERANCE = 64 * 64

# Every call made by assert_no_leak, counted for the figures of the report.
calls_made = [0]


def module_objects():
    """What a call reads from the module: its own function and the names it looks up."""
    namespace = vars(QOVA_RB)
    names = ("QOVA_RB", "np", "time", "itertools", "QOVA_Fit", "QOVA_Derivative")
    return [namespace[name] for name in names if name in namespace]


def counts_blocks():
    """True when the allocator counts its blocks; PYTHONMALLOC=malloc does not."""
    return sys.getallocatedblocks() > 0


class _Measure(object):
    """Memory in use: allocated blocks, or else bytes traced by tracemalloc
    from start() on (objects made before then are not counted)."""

    def __init__(self):
        self.blocks = counts_blocks()
        self.unit = "blocks" if self.blocks else "bytes"
        self.tolerance = BLOCK_TOLERANCE if self.blocks else BYTE_TOLERANCE
        self.started = False

    def start(self):
        if not self.blocks and not tracemalloc.is_tracing():
            tracemalloc.start()
            self.started = True

    def stop(self):
        if self.started:
            tracemalloc.stop()
            self.started = False

    def now(self):
        if self.blocks:
            return sys.getallocatedblocks()
        return tracemalloc.get_traced_memory()[0]


def _snapshot(watched, measure):
    gc.collect()
    gc.collect()
    # Small ints, bools and None are shared by the whole interpreter: their
    # counts move with whatever else runs, so they are not watched.
    shared = (int, bool, type(None))
    return measure.now(), [
        0 if type(item) in shared else sys.getrefcount(item) for item in watched]


def _repeat(call, times, raises):
    for _ in range(times):
        try:
            call()
        except raises:
            pass
        else:
            if raises is not _NEVER:
                raise AssertionError("%r did not raise %r" % (call, raises))
    calls_made[0] += times


class _Never(BaseException):
    pass


_NEVER = _Never


def assert_no_leak(call, watched=(), raises=None, calls=None):
    """`call` repeated leaves allocated blocks and reference counts unchanged.

    `raises`: the exception type each call must end in, or None for a call
    that must succeed.
    """
    calls = CALLS if calls is None else calls
    raises = _NEVER if raises is None else raises
    watched = list(watched) + module_objects()
    _repeat(call, WARMUP, raises)
    measure = _Measure()
    measure.start()
    try:
        blocks_before, counts_before = _snapshot(watched, measure)
        _repeat(call, calls, raises)
        blocks_after, counts_after = _snapshot(watched, measure)

        drifted = [(type(item).__name__, before, after)
                   for item, before, after in zip(watched, counts_before, counts_after)
                   if before != after]
        assert not drifted, "reference counts changed over %d calls: %r" % (calls, drifted)
        grown = blocks_after - blocks_before
        if grown > measure.tolerance:
            first = grown
            _repeat(call, calls, raises)
            grown = _snapshot(watched, measure)[0] - blocks_after
            assert grown <= measure.tolerance, (
                "%d and then %d %s more after %d calls each (tolerance %d)"
                % (first, grown, measure.unit, calls, measure.tolerance))
    finally:
        measure.stop()
