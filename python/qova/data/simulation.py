"""The simulated process and sensor-fault injection: fault-free samples
of a small latent-variable process, and faults added to a copy of any
samples."""
import numpy as np

__all__ = ["simulate", "inject", "FAULT_KINDS"]

FAULT_KINDS = ("bias", "drift")

# Mixing of the simulated process: six measured variables driven by three
# latent ones, a linear latent-variable process of the kind used throughout
# the process-monitoring literature to study fault isolation.
_MIXING = np.array([[-0.2310, -0.0816, -0.2662],
                    [-0.3241, 0.7055, -0.2158],
                    [-0.2170, -0.3056, -0.5207],
                    [-0.4089, -0.3442, -0.4501],
                    [-0.6408, 0.3102, 0.2372],
                    [-0.4655, -0.4330, 0.5938]])
_LATENT_STD = np.array([1.0, 0.8, 0.6])
# Operating point, so that the variables read like process measurements.
_OPERATING_POINT = np.array([10.0, 5.0, 8.0, 12.0, 6.0, 9.0])


def simulate(samples=500, seed=0, noise=0.2):
    """Fault-free samples of the simulated process, shape (samples, 6).

    x = x0 + A t + e with Gaussian latent variables t (standard deviations
    1, 0.8, 0.6) and independent measurement noise e of standard deviation
    ``noise``.  The same arguments always give the same samples.
    """
    samples = int(samples)
    if samples < 1:
        raise ValueError("samples must be at least 1, not %r" % (samples,))
    rng = np.random.RandomState(seed)
    latent = rng.standard_normal((samples, 3)) * _LATENT_STD
    e = noise * rng.standard_normal((samples, _MIXING.shape[0]))
    return _OPERATING_POINT + latent.dot(_MIXING.T) + e


def inject(samples, variables, magnitude, rows=None, kind="bias"):
    """Add sensor faults to a copy of ``samples``.

    ``variables``: a column index (from 0) or a sequence of them, faulted
    together; ``magnitude``: one number for all of them or one per variable,
    in the variable's units (a negative number faults downwards);
    ``rows``: the faulted samples (an index array, a slice or a boolean mask;
    all rows by default); ``kind``: ``"bias"`` adds a constant offset,
    ``"drift"`` a ramp that grows over the faulted rows, in their order, to the
    full magnitude at the last of them.

    Returns ``(faulty, fault_magnitude)``: the faulty samples and the matrix,
    of the same shape, of the absolute deviation added to every entry (0 for
    fault-free entries), as the evaluation expects it.
    """
    x = np.array(samples, dtype=float)
    if x.ndim != 2:
        raise ValueError("samples must be two-dimensional, not of shape %s"
                         % (x.shape,))
    m, n = x.shape
    cols = np.atleast_1d(np.asarray(variables, dtype=int))
    if cols.ndim != 1 or cols.size == 0:
        raise ValueError("give at least one variable to fault")
    if np.any(cols < 0) or np.any(cols >= n):
        raise ValueError("variables must be column indices from 0 to %d"
                         % (n - 1))
    size = np.broadcast_to(np.asarray(magnitude, dtype=float), cols.shape)
    if not np.all(np.isfinite(size)):
        raise ValueError("fault magnitudes must be finite numbers")
    if kind not in FAULT_KINDS:
        raise ValueError("kind must be one of %s, not %r"
                         % (", ".join(FAULT_KINDS), kind))
    picked = np.arange(m) if rows is None else np.arange(m)[rows]
    if kind == "bias":
        profile = np.ones(len(picked))
    else:
        profile = np.arange(1, len(picked) + 1) / float(max(len(picked), 1))
    deviation = profile[:, None] * size[None, :]
    faulty = x
    faulty[np.ix_(picked, cols)] += deviation
    fault_magnitude = np.zeros((m, n))
    fault_magnitude[np.ix_(picked, cols)] = np.abs(deviation)
    return faulty, fault_magnitude
