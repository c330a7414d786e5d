"""Per-sample model arithmetic behind the sibling functions ``QOVA_Fit`` and
``QOVA_Derivative``.

The evaluation calls these once per sample and once per combination of
variables, so they work on plain NumPy arrays with a handful of small
operations and keep no state between calls.

Both reference models hand their parameters as ``v1, v2, w1, w2``:

* an autoencoder hands its encoder weights ``v1`` (h, n), decoder weights
  ``v2`` (n, h), encoder biases ``w1`` (h,) and decoder biases ``w2`` (n,);
* a PCA model hands its loadings ``v1`` (n, a), centre ``v2`` (n,), residual
  projector ``w1`` (n, n) and retained variances ``w2`` (a,).

The two kinds are told apart by ``w1``: a matrix for PCA, a vector for the
autoencoder.  That keeps one process able to evaluate both.

Two implementations of the pair exist:

* ``python_fit`` and ``python_derivative``, here, in NumPy: the readable
  twin, and the oracle the native pair is tested against;
* the native ``qova._kernels.fit`` and ``qova._kernels.derivative``, the same
  arithmetic in C++, with the same fallbacks (the single-variable threshold,
  least squares for a singular matrix, the Gauss-Newton stopping rules), so
  the evaluation takes the same decisions; values agree with the twin's to
  rounding, not bit for bit (on 52 variables, PCA derivatives 9 to 25 times
  faster, autoencoder ones 11 to 19 times; ``benchmarks/kernels.py``).
  They compute float64 NumPy arrays in the machine's byte order, of any
  strides, with integer combinations, and raise ValueError for a wrong
  shape and IndexError for a variable out of range.  Anything else (lists,
  other dtypes, boolean masks, keyword arguments) is handed to the Python
  twin, so what NumPy makes of it stays what the twin makes of it.

``fit`` and ``derivative`` are the pair in use, the native one when the
extension imports.  They are chosen once, when this module is first
imported: set the environment variable ``QOVA_KERNELS=python`` before that
to force the Python twin (for debugging; ``QOVA_KERNELS=native`` makes a
missing extension an ImportError instead of a silent fallback).
``IMPLEMENTATION`` says which pair was chosen.  The sibling modules
``QOVA_Fit`` and ``QOVA_Derivative`` bind ``fit`` and ``derivative``, so
``QOVA_RB`` uses that same pair.
"""
import os

import numpy as np

__all__ = ["is_pca", "fit", "derivative", "python_fit", "python_derivative",
           "IMPLEMENTATION", "pca_fit", "pca_index", "autoencoder_fit",
           "autoencoder_index"]

# Environment variable that chooses the implementation: "python" or "native";
# unset or empty, the native pair when it imports.
IMPLEMENTATION_VARIABLE = "QOVA_KERNELS"

# Gauss-Newton stops when a step changes the squared error by less than this
# fraction, or after MAX_ITERATIONS steps.
RELATIVE_TOLERANCE = 1e-10
MAX_ITERATIONS = 50


def is_pca(w1):
    """True for a PCA parameter set, False for an autoencoder's."""
    return np.ndim(w1) == 2


def python_fit(x, v1, v2, w1, w2):
    """The model's reconstruction of the scaled sample ``x``."""
    if np.ndim(w1) == 2:
        return pca_fit(x, v1, v2)
    return autoencoder_fit(x, v1, v2, w1, w2)


def python_derivative(v1, v2, w1, w2, x, combination):
    """(index, fault estimate, reconstructed sample, spe) of ``x`` along the
    variables in ``combination``."""
    if np.ndim(w1) == 2:
        return pca_index(v2, w1, x, combination)
    return autoencoder_index(v1, v2, w1, w2, x, combination)


# --------------------------------------------------------------------- PCA

def pca_fit(x, loadings, centre):
    z = x - centre
    return centre + loadings.dot(loadings.T.dot(z))


def pca_index(centre, residual, x, combination):
    """Closed-form reconstruction along the identity directions of
    ``combination``: the fault estimate f minimises |R (z - Xi f)|^2, with R
    the residual projector, and the index is that minimum, the squared
    prediction error left after the correction."""
    z = x - centre
    r = residual.dot(z)
    spe = float(r.dot(r))
    c = combination
    if len(c) == 1:
        j = c[0]
        d = residual[j, j]
        # a direction inside the model subspace (d = 0) removes nothing
        f = np.array([r[j] / d if d > 1e-12 else 0.0])
        e = r - residual[:, j] * f[0]
    else:
        a = residual[np.ix_(c, c)]
        b = r[c]
        try:
            f = np.linalg.solve(a, b)
        except np.linalg.LinAlgError:
            # directions that together lie in the model subspace
            f = np.linalg.lstsq(a, b, rcond=None)[0]
        e = r - residual[:, c].dot(f)
    # the remaining residual itself, not spe - b'f, which cancels badly
    # when the correction explains almost everything
    index = float(e.dot(e))
    reconstructed = x.copy()
    reconstructed[c] -= f
    return index, f, reconstructed, spe


# ------------------------------------------------------------- autoencoder

def _tanh(a):
    h = np.tanh(a)
    return h, 1.0 - h * h


def _linear(a):
    return a, np.ones_like(a)


ACTIVATIONS = {"tanh": _tanh, "linear": _linear}


def autoencoder_fit(x, v1, v2, w1, w2):
    return v2.dot(np.tanh(v1.dot(x) + w1)) + w2


def autoencoder_index(v1, v2, w1, w2, x, combination, activation="tanh"):
    """Smallest squared prediction error over fault magnitudes f along the
    variables of ``combination``, found by Gauss-Newton.

    With z = x - Xi f the residual is e(f) = z - g(z), g the network; its
    Jacobian is J_g Xi - Xi with J_g = v2 diag(act') v1.  Only the columns of
    the combination are ever formed.
    """
    act = ACTIVATIONS[activation]
    c = combination
    k = len(c)
    v1c = v1[:, c]
    base = v1.dot(x) + w1            # encoder input at f = 0
    f = np.zeros(k)
    z = x.copy()
    h, dh = act(base)
    e = z - (v2.dot(h) + w2)
    spe0 = float(e.dot(e))
    err = spe0
    eye = np.zeros((len(x), k))
    eye[c, np.arange(k)] = 1.0
    for _ in range(MAX_ITERATIONS):
        jac = v2.dot(dh[:, None] * v1c) - eye
        jtj = jac.T.dot(jac)
        jte = jac.T.dot(e)
        try:
            step = np.linalg.solve(jtj, jte)
        except np.linalg.LinAlgError:
            step = np.linalg.lstsq(jtj, jte, rcond=None)[0]
        # e(f + s) ~ e + J s, so the Gauss-Newton step is s = -(J'J)^-1 J'e;
        # halve it until the error does not grow.
        t = 1.0
        while True:
            f_new = f - t * step
            z_new = x.copy()
            z_new[c] -= f_new
            h_new, dh_new = act(base - v1c.dot(f_new))
            e_new = z_new - (v2.dot(h_new) + w2)
            err_new = float(e_new.dot(e_new))
            if err_new <= err or t < 1e-4:
                break
            t *= 0.5
        if err_new > err:
            break
        improvement = err - err_new
        f, z, dh, e, err = f_new, z_new, dh_new, e_new, err_new
        if improvement <= RELATIVE_TOLERANCE * max(spe0, 1e-300):
            break
    return err, f, z, spe0


# ------------------------------------------------------------ the pair in use

def _choose():
    wanted = os.environ.get(IMPLEMENTATION_VARIABLE, "").strip().lower()
    if wanted not in ("", "python", "native"):
        raise ImportError("%s=%r: expected 'python' or 'native'"
                          % (IMPLEMENTATION_VARIABLE, wanted))
    if wanted == "python":
        return "python", python_fit, python_derivative
    try:
        from .. import _kernels
    except ImportError:
        if wanted == "native":
            raise
        return "python", python_fit, python_derivative
    return "native", _kernels.fit, _kernels.derivative


IMPLEMENTATION, fit, derivative = _choose()
