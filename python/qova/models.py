"""The two reference models: linear PCA and a one-hidden-layer autoencoder.

Both are trained on samples scaled exactly as the evaluation scales them,
each variable's training minimum to -1 and its maximum to +1, and both expose
the attributes the evaluation reads: ``v1``, ``v2``, ``w1``, ``w2``,
``sigma``, ``maxdata`` and ``mindata``.
"""
import os
import zipfile

import numpy as np

__all__ = ["PCAModel", "AutoencoderModel", "load_model", "ModelFileError",
           "training_range", "scale", "NORMAL_QUANTILE_99"]

# Standard normal quantile at 0.99, for the control limit of the squared
# prediction error.
NORMAL_QUANTILE_99 = 2.3263478740408408

# Version of the saved-model layout; bumped when fields change meaning.
FILE_FORMAT = 1


class ModelFileError(ValueError):
    """A model file that cannot be read back as a model."""


def _as_matrix(data, what="data"):
    x = np.asarray(data, dtype=float)
    if x.ndim != 2:
        raise ValueError("%s must be a two-dimensional array of samples by "
                         "variables, not of shape %s" % (what, x.shape))
    if x.shape[0] < 2:
        raise ValueError("%s needs at least two samples, it has %d"
                         % (what, x.shape[0]))
    if x.shape[1] < 2:
        raise ValueError("%s needs at least two variables, it has %d"
                         % (what, x.shape[1]))
    if not np.all(np.isfinite(x)):
        row, col = np.argwhere(~np.isfinite(x))[0]
        raise ValueError("%s holds a value that is not a finite number at "
                         "row %d, column %d" % (what, row + 1, col + 1))
    return x


def training_range(data):
    """(maxdata, mindata) of the training samples.

    A variable that never changes cannot be scaled (its range is zero, and the
    evaluation would divide by it), so it is refused with its column number.
    """
    x = np.asarray(data, dtype=float)
    maxdata = x.max(axis=0)
    mindata = x.min(axis=0)
    flat = np.flatnonzero(maxdata - mindata <= 0)
    if flat.size:
        cols = ", ".join(str(j + 1) for j in flat[:5])
        more = " and %d more" % (flat.size - 5) if flat.size > 5 else ""
        raise ValueError(
            "the training data holds a constant variable (column %s%s); a "
            "constant variable cannot be scaled, drop it before training"
            % (cols, more))
    return maxdata, mindata


def scale(x, maxdata, mindata):
    """The evaluation's scaling: training minimum to -1, maximum to +1."""
    return (2 * np.asarray(x, dtype=float) - maxdata - mindata) / (maxdata - mindata)


def spe_limit(eigenvalues, n_components, quantile=NORMAL_QUANTILE_99):
    """Control limit of the squared prediction error of a PCA model
    (Jackson and Mudholkar), from the variances left out of the model.

    Falls back to Box's scaled chi-square approximation, with the
    Wilson-Hilferty chi-square quantile, where the former is undefined.
    """
    rest = np.asarray(eigenvalues[n_components:], dtype=float)
    rest = rest[rest > 0]
    if rest.size == 0:
        raise ValueError("no residual variance is left to set a control "
                         "limit; keep fewer components")
    t1, t2, t3 = (float(np.sum(rest ** i)) for i in (1, 2, 3))
    h0 = 1.0 - 2.0 * t1 * t3 / (3.0 * t2 * t2)
    if h0 > 0:
        base = (quantile * np.sqrt(2.0 * t2 * h0 * h0) / t1 + 1.0
                + t2 * h0 * (h0 - 1.0) / (t1 * t1))
        if base > 0:
            return float(t1 * base ** (1.0 / h0))
    g = t2 / t1
    h = t1 * t1 / t2
    chi2 = h * (1.0 - 2.0 / (9.0 * h) + quantile * np.sqrt(2.0 / (9.0 * h))) ** 3
    return float(g * chi2)


class _Model(object):
    kind = None
    _fields = ()

    def __init__(self):
        self.v1 = self.v2 = self.w1 = self.w2 = None
        self.sigma = None
        self.maxdata = self.mindata = None

    @property
    def n_variables(self):
        self._require_fitted()
        return self.maxdata.shape[0]

    def _require_fitted(self):
        if self.sigma is None:
            raise ValueError("the %s model has not been trained yet; call "
                             "fit() first" % self.kind)

    def scale(self, x):
        self._require_fitted()
        return scale(x, self.maxdata, self.mindata)

    def reconstruct(self, scaled):
        """The model's reconstructions of scaled samples, one per row."""
        raise NotImplementedError

    def spe(self, samples):
        """Squared prediction error of every sample (in process units)."""
        z = self.scale(np.atleast_2d(samples))
        e = z - self.reconstruct(z)
        return np.sum(e * e, axis=1)

    def save(self, path):
        """Write the model to ``path`` as a NumPy .npz file.

        ``path`` may also be an open binary file; a path is written exactly as
        given (no extension is appended).
        """
        self._require_fitted()
        fields = dict(kind=np.array(self.kind), format=np.array(FILE_FORMAT),
                      sigma=np.array(float(self.sigma)),
                      maxdata=self.maxdata, mindata=self.mindata)
        for name in self._fields:
            fields[name] = np.asarray(getattr(self, name))
        if hasattr(path, "write"):
            np.savez(path, **fields)
        else:
            with open(path, "wb") as handle:
                np.savez(handle, **fields)

    def __repr__(self):
        if self.sigma is None:
            return "%s(untrained)" % type(self).__name__
        return "%s(variables=%d, sigma=%.6g)" % (
            type(self).__name__, self.n_variables, self.sigma)


class PCAModel(_Model):
    """Linear PCA of the scaled training samples.

    Parameters handed to the model functions: ``v1`` the loadings (n, a),
    ``v2`` the centre (n,), ``w1`` the residual projector I - P P' (n, n) and
    ``w2`` the retained variances (a,).
    """
    kind = "pca"
    _fields = ("loadings", "centre", "eigenvalues", "confidence")

    def __init__(self):
        super(PCAModel, self).__init__()
        self.loadings = self.centre = self.eigenvalues = None
        self.confidence = None

    @property
    def n_components(self):
        return None if self.loadings is None else self.loadings.shape[1]

    def fit(self, normal_data, variance=0.9, n_components=None):
        """Train on fault-free samples (rows) of the process variables.

        Keeps ``n_components`` components if given, else the fewest that
        explain the fraction ``variance`` of the scaled data's variance; always
        at least one component fewer than variables, so that a residual is
        left to detect faults in.
        """
        x = _as_matrix(normal_data, "the training data")
        n = x.shape[1]
        maxdata, mindata = training_range(x)
        z = scale(x, maxdata, mindata)
        centre = z.mean(axis=0)
        cov = np.cov(z - centre, rowvar=False)
        values, vectors = np.linalg.eigh(cov)
        order = np.argsort(values)[::-1]
        values = np.clip(values[order], 0.0, None)
        vectors = vectors[:, order]
        if n_components is None:
            if not 0 < variance < 1:
                raise ValueError("variance must be a fraction between 0 and "
                                 "1, not %r" % (variance,))
            share = np.cumsum(values) / np.sum(values)
            a = int(np.searchsorted(share, variance - 1e-12) + 1)
            a = min(a, n - 1)
        else:
            a = int(n_components)
            if not 1 <= a <= n - 1:
                raise ValueError("n_components must be between 1 and %d "
                                 "(one fewer than the variables), not %r"
                                 % (n - 1, n_components))
        self.maxdata, self.mindata = maxdata, mindata
        self.centre = centre
        self.eigenvalues = values
        self.loadings = vectors[:, :a].copy()
        self.confidence = 0.99
        self.sigma = spe_limit(values, a)
        self._bind()
        return self

    def _bind(self):
        p = self.loadings
        self.v1 = p
        self.v2 = self.centre
        self.w1 = np.eye(p.shape[0]) - p.dot(p.T)
        self.w2 = self.eigenvalues[:p.shape[1]].copy()

    def reconstruct(self, scaled):
        z = scaled - self.centre
        return self.centre + z.dot(self.loadings).dot(self.loadings.T)

    def residual_form(self):
        """``(centre, projector)``: the index the model functions give a
        scaled sample x along a combination c of variables is
        min_f |projector (x - centre - Xi_c f)|^2, Xi_c the identity columns
        of c.  ``qova.fast_search`` searches such models natively."""
        self._require_fitted()
        return self.v2, self.w1

    def _load(self, fields):
        self.loadings = _field(fields, "loadings", 2)
        self.centre = _field(fields, "centre", 1)
        self.eigenvalues = _field(fields, "eigenvalues", 1)
        self.confidence = float(_field(fields, "confidence", 0))
        n = self.maxdata.shape[0]
        _same(fields, "loadings", self.loadings.shape[0], n)
        _same(fields, "centre", self.centre.shape[0], n)
        _same(fields, "eigenvalues", self.eigenvalues.shape[0], n)
        if not 1 <= self.loadings.shape[1] < n:
            raise ModelFileError("model file %s: field 'loadings' keeps %d "
                                 "components of %d variables"
                                 % (fields.label, self.loadings.shape[1], n))
        self._bind()


class AutoencoderModel(_Model):
    """Auto-associative network with one tanh hidden layer (a bottleneck).

    ``v1`` (h, n) and ``w1`` (h,) are the encoder's weights and biases,
    ``v2`` (n, h) and ``w2`` (n,) the linear decoder's:
    reconstruction = v2 tanh(v1 x + w1) + w2.
    """
    kind = "autoencoder"
    _fields = ("v1", "v2", "w1", "w2")

    def fit(self, normal_data, hidden=None, seed=0, epochs=2000,
            learning_rate=0.01):
        """Train on fault-free samples (rows) of the process variables.

        ``hidden`` defaults to the number of principal components that
        explain 90% of the scaled data's variance.  The network starts from
        that PCA (scaled into tanh's near-linear range, plus a small
        perturbation drawn from ``seed``) and is refined by full-batch Adam,
        so the same data and seed always give the same network.
        """
        x = _as_matrix(normal_data, "the training data")
        n = x.shape[1]
        pca = PCAModel().fit(x, n_components=hidden)
        h = pca.n_components
        maxdata, mindata = pca.maxdata, pca.mindata
        z = scale(x, maxdata, mindata)
        rng = np.random.RandomState(seed)
        # the scores of scaled data stay within a few units; this gain keeps
        # tanh close to linear at the start
        gain = 0.3
        p = pca.loadings
        params = [gain * p.T + 0.01 * rng.standard_normal((h, n)),
                  p / gain + 0.01 * rng.standard_normal((n, h)),
                  -gain * p.T.dot(pca.centre),
                  pca.centre.copy()]
        _adam(params, z, int(epochs), float(learning_rate))
        self.v1, self.v2, self.w1, self.w2 = params
        self.maxdata, self.mindata = maxdata, mindata
        spe = np.sum((z - self.reconstruct(z)) ** 2, axis=1)
        self.sigma = float(np.percentile(spe, 99))
        return self

    def reconstruct(self, scaled):
        return np.tanh(scaled.dot(self.v1.T) + self.w1).dot(self.v2.T) + self.w2

    def _load(self, fields):
        self.v1 = _field(fields, "v1", 2)
        self.v2 = _field(fields, "v2", 2)
        self.w1 = _field(fields, "w1", 1)
        self.w2 = _field(fields, "w2", 1)
        n = self.maxdata.shape[0]
        h = self.v1.shape[0]
        _same(fields, "v1", self.v1.shape[1], n)
        _same(fields, "v2", self.v2.shape[0], n)
        _same(fields, "w2", self.w2.shape[0], n)
        for name, got in (("v2", self.v2.shape[1]), ("w1", self.w1.shape[0])):
            if got != h:
                raise ModelFileError("model file %s: field '%s' does not fit "
                                     "the %d hidden units of 'v1'"
                                     % (fields.label, name, h))


def _adam(params, z, epochs, rate, beta1=0.9, beta2=0.999, eps=1e-8):
    """Full-batch Adam on the mean squared prediction error, in place."""
    v1, v2, w1, w2 = params
    m = [np.zeros_like(p) for p in params]
    s = [np.zeros_like(p) for p in params]
    count = z.shape[0]
    for step in range(1, epochs + 1):
        hidden = np.tanh(z.dot(v1.T) + w1)
        err = hidden.dot(v2.T) + w2 - z
        d_out = (2.0 / count) * err
        d_pre = d_out.dot(v2) * (1.0 - hidden * hidden)
        grads = (d_pre.T.dot(z), d_out.T.dot(hidden),
                 d_pre.sum(axis=0), d_out.sum(axis=0))
        c1 = 1.0 - beta1 ** step
        c2 = 1.0 - beta2 ** step
        for p, g, mi, si in zip(params, grads, m, s):
            mi *= beta1
            mi += (1.0 - beta1) * g
            si *= beta2
            si += (1.0 - beta2) * g * g
            p -= rate * (mi / c1) / (np.sqrt(si / c2) + eps)


# ------------------------------------------------------------------ files

_KINDS = {"pca": PCAModel, "autoencoder": AutoencoderModel}


class _Fields(object):
    """Read access to an .npz file that names what is wrong with it."""

    def __init__(self, archive, label):
        self.archive = archive
        self.label = label

    def get(self, name):
        if name not in self.archive.files:
            raise ModelFileError("model file %s lacks the field '%s'"
                                 % (self.label, name))
        try:
            return self.archive[name]
        except ValueError as exc:   # object arrays: refused, never unpickled
            raise ModelFileError("model file %s: field '%s' cannot be read "
                                 "(%s)" % (self.label, name, exc))
        except Exception as exc:
            raise ModelFileError("model file %s: field '%s' is damaged (%s)"
                                 % (self.label, name, exc))


def _field(fields, name, ndim):
    value = fields.get(name)
    if value.dtype.kind not in "fiu" or value.ndim != ndim:
        raise ModelFileError("model file %s: field '%s' must be a %d-d array "
                             "of numbers, not %s of shape %s"
                             % (fields.label, name, ndim, value.dtype,
                                value.shape))
    value = value.astype(float)
    if not np.all(np.isfinite(value)):
        raise ModelFileError("model file %s: field '%s' holds a value that is "
                             "not a finite number" % (fields.label, name))
    return value


def _same(fields, name, got, n):
    if got != n:
        raise ModelFileError("model file %s: field '%s' is sized for %d "
                             "variables, the training range for %d"
                             % (fields.label, name, got, n))


def load_model(path):
    """Read a model written by ``save``.  Never unpickles anything.

    Raises ModelFileError (a ValueError) naming the missing or malformed
    field, and OSError when the file cannot be opened.
    """
    label = repr(str(path)) if not hasattr(path, "read") else "<stream>"
    if not hasattr(path, "read") and os.path.isfile(path) \
            and not zipfile.is_zipfile(path):
        # checked here because NumPy 1.19 reports a damaged zip with an
        # "Exception ignored" traceback from a half-built archive object
        raise ModelFileError("model file %s is not a NumPy .npz archive"
                             % label)
    try:
        archive = np.load(path, allow_pickle=False)
    except (OSError, IOError):
        raise
    except Exception as exc:
        raise ModelFileError("model file %s is not a NumPy .npz archive (%s)"
                             % (label, exc))
    if not hasattr(archive, "files"):
        raise ModelFileError("model file %s is a single array, not a .npz "
                             "archive of model fields" % label)
    with archive:
        fields = _Fields(archive, label)
        kind = fields.get("kind")
        if kind.dtype.kind != "U" or kind.ndim != 0 or str(kind) not in _KINDS:
            raise ModelFileError("model file %s: field 'kind' must be one of "
                                 "%s" % (label, ", ".join(sorted(_KINDS))))
        fmt = fields.get("format")
        if fmt.ndim != 0 or fmt.dtype.kind not in "iu" or int(fmt) != FILE_FORMAT:
            raise ModelFileError("model file %s: field 'format' is not %d, "
                                 "the layout this version reads"
                                 % (label, FILE_FORMAT))
        model = _KINDS[str(kind)]()
        model.sigma = float(_field(fields, "sigma", 0))
        model.maxdata = _field(fields, "maxdata", 1)
        model.mindata = _field(fields, "mindata", 1)
        _same(fields, "mindata", model.mindata.shape[0],
              model.maxdata.shape[0])
        if np.any(model.maxdata <= model.mindata):
            raise ModelFileError("model file %s: field 'maxdata' is not above "
                                 "'mindata' for every variable" % label)
        if not model.sigma > 0:
            raise ModelFileError("model file %s: field 'sigma' must be "
                                 "positive" % label)
        model._load(fields)
    return model
