"""Running ``QOVA_RB`` on the reference models: one batch, or a sweep over a
ladder of fault magnitudes."""
import collections
import os
import sys
import time

import numpy as np

from . import kernels
from .data import DataError, FAULT_KINDS, inject

__all__ = ["siblings_path", "native", "evaluate", "sweep", "Indicators",
           "reading"]

Indicators = collections.namedtuple("Indicators", "fdr far dr rod tc")
Indicators.__doc__ = """The five indicators of one batch, as Python numbers.

fdr: % of truly faulty entries isolated; far: % of fault-free entries
isolated; dr: detected samples as % of truly faulty samples; rod: % of
detected samples whose first isolated variable is the one of largest fault
(nan when nothing was detected); tc: time of detection and isolation, ms."""


def siblings_path():
    """The folder holding ``QOVA_Fit.py`` and ``QOVA_Derivative.py`` for the
    reference models; put it first on ``sys.path`` before ``import QOVA_RB``."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "siblings")


def native():
    """The ``QOVA_RB`` module, imported with the reference model functions.

    The module binds its model functions once, when first imported, so the
    sibling folder goes first on ``sys.path`` before that import.  A module
    that was already imported with other model functions is refused rather
    than altered.
    """
    module = sys.modules.get("QOVA_RB")
    if module is None:
        folder = siblings_path()
        if not os.path.isfile(os.path.join(folder, "QOVA_Fit.py")):
            raise RuntimeError("the model functions are missing from this "
                               "installation (no %s)"
                               % os.path.join(folder, "QOVA_Fit.py"))
        for name in ("QOVA_Fit", "QOVA_Derivative"):
            loaded = sys.modules.get(name)
            if loaded is not None and getattr(loaded, name, None) is not \
                    getattr(kernels, "fit" if name == "QOVA_Fit" else "derivative"):
                raise RuntimeError(
                    "a module %s from %s is already imported; QOVA_RB would "
                    "bind it instead of the reference model functions"
                    % (name, getattr(loaded, "__file__", "?")))
        if sys.path[:1] != [folder]:
            while folder in sys.path:
                sys.path.remove(folder)
            sys.path.insert(0, folder)
        import QOVA_RB as module
    if (getattr(module, "QOVA_Fit", None) is not kernels.fit
            or getattr(module, "QOVA_Derivative", None) is not kernels.derivative):
        raise RuntimeError(
            "QOVA_RB was imported with other model functions (from %s); the "
            "reference models need the ones in %s, first on sys.path before "
            "QOVA_RB is first imported"
            % (getattr(sys.modules.get("QOVA_Fit"), "__file__", "elsewhere"),
               siblings_path()))
    return module


def check_batch(model, samples, fault_magnitude):
    x = np.asarray(samples, dtype=float)
    f = np.asarray(fault_magnitude, dtype=float)
    if x.ndim != 2:
        raise DataError("samples must be a matrix of samples by variables, "
                        "not of shape %s" % (x.shape,))
    if x.shape[1] != model.n_variables:
        raise DataError("the samples have %d columns but the model has %d "
                        "variables" % (x.shape[1], model.n_variables))
    if f.shape != x.shape:
        raise DataError("the fault magnitudes have shape %s but the samples "
                        "%s" % (f.shape, x.shape))
    for what, a in (("samples", x), ("fault magnitudes", f)):
        bad = np.argwhere(~np.isfinite(a))
        if bad.size:
            raise DataError("the %s hold a value that is not a finite number "
                            "at row %d, column %d"
                            % (what, bad[0][0] + 1, bad[0][1] + 1))
    return x, f


def evaluate(fault_sample, fault_magnitude, model, workers=None,
             backend="process", client=None, chunk_size=None, progress=None):
    """The five indicators of ``QOVA_RB`` for one batch, spread over workers.

    The rows are split into chunks of consecutive samples, the chunks are
    evaluated in parallel, and their integer counts are summed; ``fdr``,
    ``far``, ``dr`` and ``rod`` are then exactly those of the single call
    ``QOVA_RB.QOVA_RB(fault_sample, fault_magnitude, model)``, whatever the
    split.  ``tc`` is the wall time of the whole, in milliseconds.

    Parameters
    ----------
    fault_sample : array_like, shape (m, n)
        Samples in process units, one row per sample.
    fault_magnitude : array_like, shape (m, n)
        True fault magnitude of every entry; positive marks a faulty one.
    model : PCAModel or AutoencoderModel
        Evaluated with the reference model functions.  Off this process it
        travels by pickle, so it must pickle (a TypeError naming its type
        says so before any worker starts), and the model functions must be
        pure: each chunk sees only its own rows.
    workers : int or None
        Processes to use.  ``1`` evaluates in this process, without a pool.
        ``None``: one per core for ``"process"``; for ``"dask"``, the
        workers of ``client``, or one per core in the local cluster.
        There are never more processes than chunks.
    backend : {"process", "dask"}
        ``"process"``: a ``concurrent.futures.ProcessPoolExecutor`` of this
        machine, kept for later calls with the same number of processes
        (``qova.parallel.shutdown()`` stops it).  ``"dask"``: the ``distributed.Client`` given as
        ``client``, or, without one, a local cluster started for this call
        and closed after it (needs the ``distributed`` extra).
    client : distributed.Client, optional
        Only with ``backend="dask"``.
    chunk_size : int, optional
        Rows per chunk; by default about four chunks per worker, at least
        one row each.  More chunks even out samples whose isolation search
        is long; fewer cost less to send.
    progress : None, bool or callable
        A bar over the chunks on stderr: ``None`` draws it when stderr is a
        terminal, ``True`` or ``False`` force it on or off.  A callable is
        called as ``progress(done, total)`` instead.

    Returns
    -------
    Indicators
        ``rod`` is nan, with a RuntimeWarning, when nothing was detected; a
        zero denominator of the others gives nan or inf with NumPy's
        warning, as ``QOVA_RB`` does.  An exception raised in a chunk is
        raised here.
    """
    from .diagnosis import indicators_from_counts
    from .parallel import batch_counts
    x, f = check_batch(model, fault_sample, fault_magnitude)
    start = time.perf_counter()
    counts = batch_counts(x, f, model, workers, backend, client, chunk_size,
                          progress)
    fdr, far, dr, rod = indicators_from_counts(counts)
    # whole milliseconds, halves to even, as QOVA_RB rounds its own
    tc = int(round((time.perf_counter() - start) * 1000))
    return Indicators(float(fdr), float(far), float(dr), float(rod), tc)


def _parse_rows(m, count, samples):
    use = m if samples is None else int(samples)
    if use < count:
        raise DataError("a sweep over %d variables needs at least %d samples "
                        "per rung, not %d" % (count, count, use))
    if use > m:
        raise DataError("the normal data has %d samples, fewer than the %d "
                        "asked for" % (m, use))
    return use


def fault_batch(normal, magnitude, variables, kind="bias", samples=None,
                std=None):
    """Single-sensor faults of ``magnitude`` standard deviations: the rows of
    ``normal`` (its first ``samples`` ones) are split into consecutive blocks,
    one per variable, and each block gets a fault in its variable only.

    Returns ``(faulty, fault_magnitude)``.
    """
    normal = np.asarray(normal, dtype=float)
    m = _parse_rows(normal.shape[0], len(variables), samples)
    rows = normal[:m]
    if std is None:
        std = normal.std(axis=0, ddof=1)
    faulty = rows.copy()
    magnitudes = np.zeros_like(rows)
    edges = np.linspace(0, m, len(variables) + 1).astype(int)
    for j, start, stop in zip(variables, edges[:-1], edges[1:]):
        block, mags = inject(rows[start:stop], j, magnitude * std[j], kind=kind)
        faulty[start:stop] = block
        magnitudes[start:stop] = mags
    return faulty, magnitudes


def sweep(model, normal, magnitudes, variables=None, kind="bias",
          samples=None, progress=None, workers=1, **options):
    """Evaluate single-sensor faults at every magnitude of a ladder.

    ``magnitudes`` are in standard deviations of the faulted variable,
    measured on ``normal`` (fault-free test samples); ``variables`` are the
    column indices (from 0) to fault, all by default; ``samples`` limits the
    rows used per rung.  ``progress``, if given, is called with the number of
    rungs done after each one.  ``workers`` and the other keywords of
    ``evaluate`` (``backend``, ``client``, ``chunk_size``) apply to every
    rung; by default each rung is evaluated in this process.  Returns one
    dict per rung.
    """
    normal = np.asarray(normal, dtype=float)
    x, _ = check_batch(model, normal, np.zeros_like(normal))
    n = x.shape[1]
    ladder = [float(v) for v in np.atleast_1d(magnitudes)]
    if not ladder:
        raise ValueError("the magnitude list is empty")
    if not all(v > 0 and np.isfinite(v) for v in ladder):
        raise ValueError("fault magnitudes must be positive numbers")
    if kind not in FAULT_KINDS:
        raise ValueError("the fault kind must be one of %s, not %r"
                         % (", ".join(FAULT_KINDS), kind))
    cols = list(range(n)) if variables is None else [int(j) for j in variables]
    if not cols:
        raise ValueError("the variable list is empty")
    if any(j < 0 or j >= n for j in cols):
        raise ValueError("variables must be between 1 and %d" % n)
    std = x.std(axis=0, ddof=1)
    flat = [j for j in cols if not std[j] > 0]
    if flat:
        raise DataError("column %d of the normal data is constant, so a fault "
                        "cannot be sized in its standard deviations"
                        % (flat[0] + 1))
    rungs = []
    for done, size in enumerate(ladder, 1):
        faulty, mags = fault_batch(x, size, cols, kind, samples, std)
        result = evaluate(faulty, mags, model, workers=workers,
                          progress=False, **options)
        row = dict(magnitude=size, samples=int(faulty.shape[0]))
        row.update(result._asdict())
        rungs.append(row)
        if progress is not None:
            progress(done)
    return rungs


def _amount(value, unit):
    return "%g %s" % (value, unit[:-1] if value == 1 and unit.endswith("s") else unit)


def _pct(value):
    return "n/a" if value != value else "%.0f%%" % value


def reading(rungs, unit="standard deviations"):
    """One sentence that says what a sweep's table shows."""
    good = [r for r in rungs if r["fdr"] >= 95 and r["rod"] >= 95]
    first = rungs[0]
    worst_far = max(r["far"] for r in rungs)
    parts = []
    if good:
        parts.append("the faulty variable is isolated reliably (fdr and rod "
                     "at least 95%%) from %s on" % _amount(good[0]["magnitude"], unit))
    else:
        best = max(rungs, key=lambda r: (r["rod"] == r["rod"], r["rod"]))
        parts.append("no rung isolates reliably; the best rod is %s at %s"
                     % (_pct(best["rod"]), _amount(best["magnitude"], unit)))
    if not good or good[0] is not first:
        parts.append("at %s only %s of the faulty samples are detected"
                     % (_amount(first["magnitude"], unit), _pct(first["dr"])))
    parts.append("false isolations stay at or below %.1f%%" % worst_far)
    text = "; ".join(parts)
    return text[0].upper() + text[1:] + "."
