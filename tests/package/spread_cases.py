"""Batches and the comparison that the tests of spread evaluation share."""
import functools
import json
import warnings

import numpy as np

import qova
from qova.runtime.notices import LongSearchWarning, long_search_message
from qova.search import bounds
from qova.search.driver import search_by

normal = qova.simulate(300, seed=1)
model = qova.PCAModel().fit(normal)
faulty, mags = qova.inject(qova.simulate(53, seed=3), 1, 6.0,
                           rows=slice(20, 53))
quiet = qova.simulate(53, seed=4)
overflowing = faulty.copy()
overflowing[30, 2] = 1e308      # 2 * x overflows in the scaling of one row
BATCHES = {
    "faulty": (faulty, mags),
    # flagged samples but no true fault: fdr is 0/0
    "zero magnitudes": (faulty, np.zeros_like(mags)),
    # faulty entries that nothing detects: rod is undefined
    "nothing detected": (quiet, np.ones_like(quiet)),
    "no rows": (faulty[:0], mags[:0]),
    # NumPy's warnings of one sample's run are the batch's, whichever chunk
    # holds it
    "an overflowing sample": (overflowing, mags),
}
# 53 rows: 1 and 7 do not divide them, 200 is more than all of them
CHUNK_SIZES = [1, 7, None, 200]
PROCESS_CASES = [(name, dict(workers=2, chunk_size=size))
                 for name in BATCHES for size in CHUNK_SIZES]


# the native and the batched search on their own, through the driver
native_search = functools.partial(search_by, "fast")
batched_search = functools.partial(search_by, "batched")


def is_long_search(w):
    """The long-search warning: of its class, with the text of the
    threshold in force."""
    return w.category is LongSearchWarning and str(w.message) \
        == long_search_message(bounds.LONG_SEARCH_SECONDS)


def bits(values):
    return [float(v).hex() for v in values]


def run(call):
    """The call's result and the warnings it gave, sorted."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # what starting a cluster or a pool may leave behind or say about
        # this process is not the call's
        warnings.simplefilter("ignore", ResourceWarning)
        warnings.filterwarnings("ignore", ".*use of fork", DeprecationWarning)
        result = call()
    return result, sorted("%s: %s" % (w.category.__name__, w.message)
                          for w in caught)


def key(name, options, backend="process"):
    return json.dumps([name, options.get("chunk_size"), backend])


def compare(cases, client=None):
    """Each case's single QOVA_RB call and its spread evaluation: float bit
    patterns of both, the warnings of each, and the progress calls."""
    out = {}
    for name, options in cases:
        options = dict(options)
        x, f = BATCHES[name]
        (fdr, far, tc, dr, rod), single = run(
            lambda: qova.native().QOVA_RB(x, f, model))
        if options.pop("client", False):
            options["client"] = client
        calls = []
        options.setdefault("progress", lambda done, total:
                           calls.append([done, total]))
        result, spread = run(lambda: qova.evaluate(x, f, model, **options))
        out[key(name, options, options.get("backend", "process"))] = dict(
            single=bits([fdr, far, dr, rod]),
            spread=bits([result.fdr, result.far, result.dr, result.rod]),
            tc=result.tc, warnings=[single, spread], progress=calls)
    return out


def write_batch_files(tmp_path):
    """A PCA model, fault-free test samples and a faulty batch, in files."""
    normal = qova.simulate(300, seed=1)
    qova.PCAModel().fit(normal).save(str(tmp_path / "model.npz"))
    np.savetxt(str(tmp_path / "test.csv"), qova.simulate(60, seed=2),
               delimiter=",")
    faulty, mags = qova.inject(qova.simulate(40, seed=3), [1, 4], 5.0,
                               rows=slice(20, 40))
    faulty, mags2 = qova.inject(faulty, 2, 1.5, rows=slice(0, 10))
    np.save(str(tmp_path / "faulty.npy"), faulty)
    np.save(str(tmp_path / "mags.npy"), mags + mags2)
    return tmp_path


def without_tc(out):
    """A command's JSON output without its times."""
    result = json.loads(out)
    for row in result.get("rungs", [result]):
        row.pop("tc")
    return result
