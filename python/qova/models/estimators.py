"""The two reference models: linear PCA and a one-hidden-layer autoencoder.

Both are trained on samples scaled exactly as the evaluation scales them,
each variable's training minimum to -1 and its maximum to +1, and both expose
the attributes the evaluation reads: ``v1``, ``v2``, ``w1``, ``w2``,
``sigma``, ``maxdata`` and ``mindata``.

Both are estimators in the usual Python sense: hyperparameters in the
constructor, ``fit(X)`` returning the model, ``get_params``/``set_params``.
Their control limits are set at a ``confidence`` that can be changed after
fitting without refitting.
"""
import io
import zipfile

import numpy as np

from ..data.readers import read_npy_header

__all__ = ["PCAModel", "AutoencoderModel", "load_model", "ModelFileError",
           "training_range", "scale", "spe_limit", "t2_limit",
           "NORMAL_QUANTILE_99", "STATISTICS"]

# Standard normal quantile at 0.99 (scipy.stats.norm.ppf(0.99)), kept for
# callers that imported it; the limits themselves take quantiles from SciPy.
NORMAL_QUANTILE_99 = 2.3263478740408408

# Confidence of the control limits unless another is chosen.
DEFAULT_CONFIDENCE = 0.99

# The monitoring statistics a model may offer, in the order they are shown.
STATISTICS = ("spe", "t2")

# Where a limit comes from when it is an empirical quantile.
CALIBRATION_SOURCES = ("training", "validation", "cross-validation")

# Version of the saved-model layout; bumped when fields change meaning.
FILE_FORMAT = 1


class ModelFileError(ValueError):
    """A model file that cannot be read back as a model."""


def _as_matrix(data, what="data"):
    # C order whatever the container: a DataFrame's values are often in
    # Fortran order, and the products would round differently
    x = np.ascontiguousarray(np.asarray(data, dtype=float))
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


def _column_names(data):
    """The column names of a DataFrame-like table, or None.

    Duck-typed on ``columns`` so that pandas stays an optional dependency."""
    columns = getattr(data, "columns", None)
    if columns is None or isinstance(data, np.ndarray):
        return None
    return np.array([str(c) for c in columns])


def _check_confidence(confidence):
    try:
        value = float(confidence)
    except (TypeError, ValueError):
        raise ValueError("confidence must be a number between 0 and 1, not %r"
                         % (confidence,))
    if isinstance(confidence, bool) or not 0 < value < 1:
        raise ValueError("confidence must be a number between 0 and 1, not %r"
                         % (confidence,))
    return value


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


def spe_limit(eigenvalues, n_components, confidence=DEFAULT_CONFIDENCE):
    """Control limit of the squared prediction error of a PCA model, from the
    variances left out of the model.

    The Jackson-Mudholkar limit with the standard normal quantile at
    ``confidence``; where it is undefined (h0 <= 0, or a negative base), Box's
    scaled chi-square approximation g chi2(h) with g = theta2/theta1 and
    h = theta1^2/theta2.  Quantiles come from ``scipy.stats``.
    """
    from scipy import stats
    confidence = _check_confidence(confidence)
    rest = np.asarray(eigenvalues[n_components:], dtype=float)
    rest = rest[rest > 0]
    if rest.size == 0:
        raise ValueError("no residual variance is left to set a control "
                         "limit; keep fewer components")
    t1, t2, t3 = (float(np.sum(rest ** i)) for i in (1, 2, 3))
    h0 = 1.0 - 2.0 * t1 * t3 / (3.0 * t2 * t2)
    if h0 > 0:
        quantile = float(stats.norm.ppf(confidence))
        base = (quantile * np.sqrt(2.0 * t2 * h0 * h0) / t1 + 1.0
                + t2 * h0 * (h0 - 1.0) / (t1 * t1))
        if base > 0:
            return float(t1 * base ** (1.0 / h0))
    g = t2 / t1
    h = t1 * t1 / t2
    return float(g * stats.chi2.ppf(confidence, h))


def t2_limit(n_samples, n_components, confidence=DEFAULT_CONFIDENCE):
    """Control limit of Hotelling's T^2 of a PCA model fitted on
    ``n_samples`` samples with ``n_components`` components:
    a (N^2 - 1) / (N (N - a)) F(a, N - a) at ``confidence``."""
    from scipy import stats
    confidence = _check_confidence(confidence)
    n, a = int(n_samples), int(n_components)
    if n <= a:
        raise ValueError("the T^2 limit needs more training samples (%d) than "
                         "components (%d)" % (n, a))
    return float(a * (n * n - 1.0) / (n * (n - a))
                 * stats.f.ppf(confidence, a, n - a))


def empirical_limit(values, confidence):
    """The ``confidence`` quantile of ``values`` by linear interpolation
    between order statistics (NumPy's default quantile)."""
    return float(np.percentile(np.asarray(values, dtype=float),
                               100.0 * _check_confidence(confidence)))


class _Model(object):
    """What both reference models share: scaling, statistics, limits,
    contributions, estimator parameters and files."""
    kind = None
    _fields = ()
    _params = ()
    # the statistics the model computes, in ``STATISTICS`` order
    statistics = ("spe",)

    def __init__(self, confidence=DEFAULT_CONFIDENCE):
        self.v1 = self.v2 = self.w1 = self.w2 = None
        self.sigma = None
        self.maxdata = self.mindata = None
        self.n_samples_ = None
        self.feature_names_in_ = None
        # statistic -> (source, values): limits that are empirical quantiles
        self._calibration = {}
        self._confidence = _check_confidence(confidence)

    # ---------------------------------------------------------- parameters

    def get_params(self, deep=True):
        """The constructor's hyperparameters, as given (``deep`` is accepted
        for compatibility: no parameter is itself an estimator)."""
        return dict((name, self._param(name)) for name in self._params)

    def set_params(self, **params):
        """Set hyperparameters by name; returns the model.

        Only ``confidence`` acts on a fitted model at once (its limits are
        recomputed); the others take effect at the next ``fit``."""
        for name in params:
            if name not in self._params:
                raise ValueError("invalid parameter %r for %s; valid ones are "
                                 "%s" % (name, type(self).__name__,
                                         ", ".join(self._params)))
        for name, value in params.items():
            self._set_param(name, value)
        return self

    def _param(self, name):
        return getattr(self, name)

    def _set_param(self, name, value):
        setattr(self, name, value)

    @property
    def confidence(self):
        """Confidence of the control limits; setting it recomputes ``sigma``
        (and the T^2 limit) without refitting."""
        return self._confidence

    @confidence.setter
    def confidence(self, value):
        self.set_confidence(value)

    def set_confidence(self, confidence):
        """Recompute the control limits at ``confidence``; returns the model."""
        confidence = _check_confidence(confidence)
        if self.sigma is not None:
            self._limits(confidence)
        self._confidence = confidence
        return self

    # ------------------------------------------------------------- fitting

    @property
    def n_variables(self):
        self._require_fitted()
        return self.maxdata.shape[0]

    def _require_fitted(self):
        if self.sigma is None:
            raise ValueError("the %s model has not been trained yet; call "
                             "fit() first" % self.kind)

    def _training_data(self, normal_data):
        names = _column_names(normal_data)
        x = _as_matrix(normal_data, "the training data")
        self.feature_names_in_ = names
        self.n_samples_ = x.shape[0]
        return x

    def _samples(self, samples):
        """Samples as a 2-d array, their columns checked by name when both
        they and the training data had names."""
        names = _column_names(samples)
        if names is not None and self.feature_names_in_ is not None:
            _check_names(self.feature_names_in_, names)
        x = np.ascontiguousarray(np.atleast_2d(np.asarray(samples,
                                                         dtype=float)))
        if x.ndim != 2 or x.shape[1] != self.n_variables:
            raise ValueError("the model was trained on %d variables, the "
                             "samples have shape %s"
                             % (self.n_variables, np.shape(samples)))
        return x

    def scale(self, x):
        self._require_fitted()
        return scale(x, self.maxdata, self.mindata)

    def reconstruct(self, scaled):
        """The model's reconstructions of scaled samples, one per row."""
        raise NotImplementedError

    def residuals(self, samples):
        """Residuals of the scaled samples, one row per sample."""
        self._require_fitted()
        z = self.scale(self._samples(samples))
        return z - self.reconstruct(z)

    def spe(self, samples):
        """Squared prediction error of every sample: the sum of the squared
        residuals of the scaled sample, compared with ``sigma``."""
        e = self.residuals(samples)
        return np.sum(e * e, axis=1)

    def statistic(self, name, samples):
        """The monitoring statistic ``name`` ('spe' or 't2') of every sample."""
        if name not in self.statistics:
            raise ValueError("the %s model has no %r statistic (it has %s)"
                             % (self.kind, name, ", ".join(self.statistics)))
        return getattr(self, name)(samples)

    def limit(self, name):
        """The control limit of the statistic ``name``."""
        if name == "spe":
            self._require_fitted()
            return self.sigma
        raise ValueError("the %s model has no %r statistic" % (self.kind, name))

    def limit_method(self, name):
        """How the limit of ``name`` was set, in words."""
        if name in self._calibration:
            source, values = self._calibration[name]
            return ("empirical %g quantile on %d %s samples"
                    % (self.confidence, len(values), source))
        return self._theory_method(name)

    def _theory_method(self, name):
        raise NotImplementedError

    def contributions(self, samples, method="spe"):
        """Each variable's contribution for every sample, shape (m, n).

        ``method="spe"``: the squared residual of each variable, which sum to
        the sample's squared prediction error.  ``method="rbc"``
        (reconstruction-based, PCA only): r_j^2 / R_jj with r = R z, R the
        residual projector I - P P' and z the centred scaled sample.
        """
        if method == "spe":
            e = self.residuals(samples)
            return e * e
        if method == "rbc":
            return self._rbc(samples)
        raise ValueError("method must be 'spe' or 'rbc', not %r" % (method,))

    def _rbc(self, samples):
        raise ValueError("reconstruction-based contributions need the linear "
                         "residual projector of a PCA model, not a %s model"
                         % self.kind)

    # -------------------------------------------------------------- limits

    def calibrate(self, validation, confidence=None, statistics=None,
                  folds=None):
        """Set the control limits to empirical quantiles of the statistics
        of fault-free samples; returns the model.

        ``validation``: fault-free samples the model was not fitted on; the
        limit of each statistic is its ``confidence`` quantile over them
        (linear interpolation between order statistics).  With ``folds=k``
        the samples are instead the training data itself, cut into ``k``
        contiguous blocks: each block is scored by a copy of the model
        fitted on the other blocks, and the limits (of this, unchanged,
        model) are the quantiles of those held-out statistics.
        ``statistics`` defaults to all the model's.  The statistics are kept,
        so later changes of ``confidence`` stay empirical.
        """
        self._require_fitted()
        names = self.statistics if statistics is None else tuple(statistics)
        for name in names:
            if name not in self.statistics:
                raise ValueError("the %s model has no %r statistic"
                                 % (self.kind, name))
        if confidence is not None:
            confidence = _check_confidence(confidence)
        if folds is None:
            values = dict((n, self.statistic(n, validation)) for n in names)
            source = "validation"
        else:
            values = self._held_out(validation, names, folds)
            source = "cross-validation"
        for name in names:
            if values[name].size < 2:
                raise ValueError("calibration needs at least two fault-free "
                                 "samples")
            self._calibration[name] = (source, np.sort(values[name]))
        self.set_confidence(self.confidence if confidence is None
                            else confidence)
        return self

    def _held_out(self, data, names, folds):
        x = _as_matrix(data, "the calibration data")
        folds = int(folds)
        if not 2 <= folds <= x.shape[0] // 2:
            raise ValueError("folds must be between 2 and %d (half the "
                             "samples), not %r" % (x.shape[0] // 2, folds))
        block = np.arange(x.shape[0]) * folds // x.shape[0]
        out = dict((n, np.empty(x.shape[0])) for n in names)
        for k in range(folds):
            held = block == k
            part = type(self)(**self._same_size_params()).fit(x[~held])
            for n in names:
                out[n][held] = part.statistic(n, x[held])
        return out

    def _same_size_params(self):
        """Hyperparameters that refit a model of this one's size."""
        raise NotImplementedError

    def _limits(self, confidence):
        """Recompute every limit at ``confidence``."""
        raise NotImplementedError

    def _empirical(self, name, confidence):
        return empirical_limit(self._calibration[name][1], confidence)

    # --------------------------------------------------------------- files

    def save(self, path):
        """Write the model to ``path`` as a NumPy .npz file.

        ``path`` may also be an open binary file; a path is written exactly as
        given (no extension is appended).
        """
        self._require_fitted()
        fields = dict(kind=np.array(self.kind), format=np.array(FILE_FORMAT),
                      sigma=np.array(float(self.sigma)),
                      maxdata=self.maxdata, mindata=self.mindata,
                      confidence=np.array(float(self.confidence)))
        for name in self._fields:
            fields[name] = np.asarray(getattr(self, name))
        if self.n_samples_ is not None:
            fields["n_samples"] = np.array(int(self.n_samples_))
        if self.feature_names_in_ is not None:
            fields["feature_names"] = np.asarray(self.feature_names_in_,
                                                 dtype=str)
        for name, (source, values) in self._calibration.items():
            fields["calibration_" + name] = values
            fields["calibration_%s_source" % name] = np.array(source)
        if hasattr(path, "write"):
            np.savez(path, **fields)
        else:
            with open(path, "wb") as handle:
                np.savez(handle, **fields)

    def _load_optional(self, fields):
        """The fields later versions added: absent from older files."""
        n = _optional(fields, "n_samples", 0)
        self.n_samples_ = None if n is None else int(n)
        names = _optional_names(fields, "feature_names")
        if names is not None:
            _same(fields, "feature_names", names.shape[0],
                  self.maxdata.shape[0])
        self.feature_names_in_ = names
        for name in self.statistics:
            values = _optional(fields, "calibration_" + name, 1)
            if values is None:
                continue
            source = _optional_names(fields, "calibration_%s_source" % name, 0)
            if source is None or str(source) not in CALIBRATION_SOURCES:
                raise ModelFileError("model file %s: field 'calibration_%s_"
                                     "source' must be one of %s"
                                     % (fields.label, name,
                                        ", ".join(CALIBRATION_SOURCES)))
            self._calibration[name] = (str(source), values)

    def __repr__(self):
        if self.sigma is None:
            return "%s(untrained, %s)" % (type(self).__name__, ", ".join(
                "%s=%r" % (k, v) for k, v in sorted(self.get_params().items())))
        return "%s(%s)" % (type(self).__name__, ", ".join(
            "%s=%s" % kv for kv in self._sizes()))

    def _sizes(self):
        return [("variables", "%d" % self.n_variables),
                ("confidence", "%g" % self.confidence),
                ("sigma", "%.6g" % self.sigma)]


def _check_names(fitted, given):
    if given.shape == fitted.shape and np.all(given == fitted):
        return
    missing = [str(c) for c in fitted if c not in set(given)]
    extra = [str(c) for c in given if c not in set(fitted)]
    parts = []
    if missing:
        parts.append("lack %s" % ", ".join(repr(c) for c in missing[:5]))
    if extra:
        parts.append("have unknown %s" % ", ".join(repr(c) for c in extra[:5]))
    if not parts:
        parts.append("are in another order")
    raise ValueError("the columns of the samples do not match the names the "
                     "model was fitted with: they %s" % " and ".join(parts))


class PCAModel(_Model):
    """Linear PCA of the scaled training samples.

    Parameters
    ----------
    variance : float
        Keep the fewest components that explain this fraction of the scaled
        data's variance (used when ``n_components`` is None).
    n_components : int or None
        Keep exactly this many components.
    confidence : float
        Confidence of the control limits of SPE and T^2.

    Parameters handed to the model functions: ``v1`` the loadings (n, a),
    ``v2`` the centre (n,), ``w1`` the residual projector I - P P' (n, n) and
    ``w2`` the retained variances (a,).  Fitted: ``n_components_``,
    ``n_samples_``, ``sigma`` (SPE limit), ``t2_limit`` and, after fitting on
    a DataFrame, ``feature_names_in_``.
    """
    kind = "pca"
    _fields = ("loadings", "centre", "eigenvalues")
    _params = ("variance", "n_components", "confidence")
    statistics = ("spe", "t2")

    def __init__(self, variance=0.9, n_components=None,
                 confidence=DEFAULT_CONFIDENCE):
        super(PCAModel, self).__init__(confidence)
        self.loadings = self.centre = self.eigenvalues = None
        self.variance = variance
        self._n_components = n_components
        self.t2_limit = None

    @property
    def n_components_(self):
        """Number of components of the fitted model (None before fit)."""
        return None if self.loadings is None else self.loadings.shape[1]

    @property
    def n_components(self):
        """The fitted number of components once fitted, else the requested
        one (``get_params`` always gives the requested one)."""
        if self.loadings is not None:
            return self.loadings.shape[1]
        return self._n_components

    @n_components.setter
    def n_components(self, value):
        self._n_components = value

    def _param(self, name):
        if name == "n_components":
            return self._n_components
        return getattr(self, name)

    def fit(self, normal_data, variance=None, n_components=None):
        """Train on fault-free samples (rows) of the process variables;
        returns the model.

        Keeps ``n_components`` components if set, else the fewest that
        explain the fraction ``variance`` of the scaled data's variance;
        always at least one component fewer than variables, so that a
        residual is left to detect faults in.  ``variance`` and
        ``n_components`` given here override (and replace) the
        constructor's.
        """
        if variance is not None:
            self.variance = variance
            if n_components is None:
                self._n_components = None
        if n_components is not None:
            self._n_components = n_components
        x = self._training_data(normal_data)
        n = x.shape[1]
        maxdata, mindata = training_range(x)
        z = scale(x, maxdata, mindata)
        centre = z.mean(axis=0)
        cov = np.cov(z - centre, rowvar=False)
        values, vectors = np.linalg.eigh(cov)
        order = np.argsort(values)[::-1]
        values = np.clip(values[order], 0.0, None)
        vectors = vectors[:, order]
        if self._n_components is None:
            if not 0 < self.variance < 1:
                raise ValueError("variance must be a fraction between 0 and "
                                 "1, not %r" % (self.variance,))
            share = np.cumsum(values) / np.sum(values)
            a = int(np.searchsorted(share, self.variance - 1e-12) + 1)
            a = min(a, n - 1)
        else:
            a = int(self._n_components)
            if not 1 <= a <= n - 1:
                raise ValueError("n_components must be between 1 and %d "
                                 "(one fewer than the variables), not %r"
                                 % (n - 1, self._n_components))
        self.maxdata, self.mindata = maxdata, mindata
        self.centre = centre
        self.eigenvalues = values
        self.loadings = vectors[:, :a].copy()
        self._calibration = {}
        self._limits(self.confidence)
        self._bind()
        return self

    def _same_size_params(self):
        return dict(self.get_params(), n_components=self.n_components_)

    def _limits(self, confidence):
        a = self.loadings.shape[1]
        sigma = (self._empirical("spe", confidence) if "spe" in self._calibration
                 else spe_limit(self.eigenvalues, a, confidence))
        if "t2" in self._calibration:
            t2 = self._empirical("t2", confidence)
        elif self.n_samples_ is not None:
            t2 = t2_limit(self.n_samples_, a, confidence)
        else:
            t2 = None       # a file from before the sample count was kept
        self.sigma, self.t2_limit = sigma, t2

    def _theory_method(self, name):
        if name == "spe":
            return "Jackson-Mudholkar at %g" % self.confidence
        return "F distribution at %g" % self.confidence

    def limit(self, name):
        if name == "t2":
            self._require_fitted()
            if self.t2_limit is None:
                raise ValueError("this PCA model does not know its training "
                                 "sample count, so its T^2 limit is unknown; "
                                 "refit it or calibrate it")
            return self.t2_limit
        return super(PCAModel, self).limit(name)

    def _bind(self):
        p = self.loadings
        self.v1 = p
        self.v2 = self.centre
        self.w1 = np.eye(p.shape[0]) - p.dot(p.T)
        self.w2 = self.eigenvalues[:p.shape[1]].copy()

    def reconstruct(self, scaled):
        z = scaled - self.centre
        return self.centre + z.dot(self.loadings).dot(self.loadings.T)

    def scores(self, samples):
        """Scores of the scaled, centred samples on the components (m, a)."""
        self._require_fitted()
        return (self.scale(self._samples(samples)) - self.centre).dot(
            self.loadings)

    def t2(self, samples):
        """Hotelling's T^2 of every sample: the sum over the components of
        the squared score divided by the component's training variance."""
        variances = self.eigenvalues[:self.loadings.shape[1]]
        if np.any(variances <= 0):
            raise ValueError("a retained component has no training variance, "
                             "so T^2 is undefined; keep fewer components")
        t = self.scores(samples)
        return np.sum(t * t / variances, axis=1)

    def _rbc(self, samples):
        # r = R z is the residual itself, since R z = z - P P' z
        e = self.residuals(samples)
        diag = np.diag(self.w1)
        with np.errstate(divide="ignore", invalid="ignore"):
            # a variable wholly inside the model's subspace leaves no trace
            # in the residual: its contribution is undefined (NaN)
            return np.where(diag > 1e-12, e * e / np.where(diag > 1e-12, diag,
                                                           1.0), np.nan)

    def residual_form(self):
        """``(centre, projector)``: the index the model functions give a
        scaled sample x along a combination c of variables is
        min_f |projector (x - centre - Xi_c f)|^2, Xi_c the identity columns
        of c.  ``qova.search.native`` searches such models natively."""
        self._require_fitted()
        return self.v2, self.w1

    def _load(self, fields):
        self.loadings = _field(fields, "loadings", 2)
        self.centre = _field(fields, "centre", 1)
        self.eigenvalues = _field(fields, "eigenvalues", 1)
        self._confidence = _loaded_confidence(fields)
        n = self.maxdata.shape[0]
        _same(fields, "loadings", self.loadings.shape[0], n)
        _same(fields, "centre", self.centre.shape[0], n)
        _same(fields, "eigenvalues", self.eigenvalues.shape[0], n)
        if not 1 <= self.loadings.shape[1] < n:
            raise ModelFileError("model file %s: field 'loadings' keeps %d "
                                 "components of %d variables"
                                 % (fields.label, self.loadings.shape[1], n))
        self._n_components = self.loadings.shape[1]
        self._load_optional(fields)
        # sigma stays as saved; only the T^2 limit is derived
        sigma = self.sigma
        self._limits(self._confidence)
        self.sigma = sigma
        self._bind()

    def _sizes(self):
        sizes = super(PCAModel, self)._sizes()
        sizes.insert(1, ("components", "%d" % self.n_components_))
        if self.t2_limit is not None:
            sizes.append(("t2_limit", "%.6g" % self.t2_limit))
        return sizes


def _loaded_confidence(fields):
    value = float(_field(fields, "confidence", 0))
    if not 0 < value < 1:
        raise ModelFileError("model file %s: field 'confidence' must be "
                             "between 0 and 1" % fields.label)
    return value


class AutoencoderModel(_Model):
    """Auto-associative network with one tanh hidden layer (a bottleneck).

    Parameters
    ----------
    hidden : int or None
        Hidden units; by default the number of principal components that
        explain 90% of the scaled data's variance.
    seed : int
        Seed of the starting perturbation: the same data and seed always
        give the same network.
    epochs : int
        Full-batch Adam steps.
    learning_rate : float
        Adam's step size.
    confidence : float
        Confidence of the SPE limit, an empirical quantile of the training
        samples' squared prediction errors.

    ``v1`` (h, n) and ``w1`` (h,) are the encoder's weights and biases,
    ``v2`` (n, h) and ``w2`` (n,) the linear decoder's:
    reconstruction = v2 tanh(v1 x + w1) + w2.
    """
    kind = "autoencoder"
    _fields = ("v1", "v2", "w1", "w2")
    _params = ("hidden", "seed", "epochs", "learning_rate", "confidence")

    def __init__(self, hidden=None, seed=0, epochs=2000, learning_rate=0.01,
                 confidence=DEFAULT_CONFIDENCE):
        super(AutoencoderModel, self).__init__(confidence)
        self.hidden = hidden
        self.seed = seed
        self.epochs = epochs
        self.learning_rate = learning_rate

    @property
    def n_hidden_(self):
        """Hidden units of the fitted network (None before fit)."""
        return None if self.v1 is None else self.v1.shape[0]

    def fit(self, normal_data, hidden=None, seed=None, epochs=None,
            learning_rate=None):
        """Train on fault-free samples (rows) of the process variables;
        returns the model.

        The network starts from the PCA with ``hidden`` components (scaled
        into tanh's near-linear range, plus a small perturbation drawn from
        ``seed``) and is refined by full-batch Adam.  Keywords given here
        override (and replace) the constructor's.  ``sigma`` is the
        ``confidence`` quantile of the training samples' squared prediction
        errors.
        """
        for name, value in (("hidden", hidden), ("seed", seed),
                            ("epochs", epochs),
                            ("learning_rate", learning_rate)):
            if value is not None:
                setattr(self, name, value)
        x = self._training_data(normal_data)
        names = self.feature_names_in_
        n = x.shape[1]
        pca = PCAModel().fit(x, n_components=self.hidden)
        self.feature_names_in_ = names
        h = pca.n_components
        maxdata, mindata = pca.maxdata, pca.mindata
        z = scale(x, maxdata, mindata)
        rng = np.random.RandomState(self.seed)
        # the scores of scaled data stay within a few units; this gain keeps
        # tanh close to linear at the start
        gain = 0.3
        p = pca.loadings
        params = [gain * p.T + 0.01 * rng.standard_normal((h, n)),
                  p / gain + 0.01 * rng.standard_normal((n, h)),
                  -gain * p.T.dot(pca.centre),
                  pca.centre.copy()]
        _adam(params, z, int(self.epochs), float(self.learning_rate))
        self.v1, self.v2, self.w1, self.w2 = params
        self.maxdata, self.mindata = maxdata, mindata
        spe = np.sum((z - self.reconstruct(z)) ** 2, axis=1)
        self._calibration = {"spe": ("training", np.sort(spe))}
        self._limits(self.confidence)
        return self

    def _same_size_params(self):
        return dict(self.get_params(), hidden=self.n_hidden_)

    def _limits(self, confidence):
        if "spe" not in self._calibration:
            raise ValueError("this autoencoder model file does not keep its "
                             "training errors, so its limit cannot be moved "
                             "to another confidence; refit or calibrate it")
        self.sigma = self._empirical("spe", confidence)

    def _theory_method(self, name):
        return "as saved"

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
        self.hidden = h
        # older files kept no confidence: theirs was always 0.99
        if _optional(fields, "confidence", 0) is not None:
            self._confidence = _loaded_confidence(fields)
        self._load_optional(fields)

    def _sizes(self):
        sizes = super(AutoencoderModel, self)._sizes()
        sizes.insert(1, ("hidden", "%d" % self.n_hidden_))
        return sizes


def _optional(fields, name, ndim):
    """A numeric field that older files lack: None when absent."""
    if name not in fields.members:
        return None
    return _field(fields, name, ndim)


def _optional_names(fields, name, ndim=1):
    """A text field that older files lack: None when absent."""
    if name not in fields.members:
        return None
    value = fields.get(name)
    if value.dtype.kind != "U" or value.ndim != ndim:
        raise ModelFileError("model file %s: field '%s' must be a %d-d array "
                             "of text" % (fields.label, name, ndim))
    return value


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


# Largest total a model file may unpack to, summed over the sizes its zip
# directory and its .npy headers declare, both checked before any data is
# read (1 GiB: a model of 52 variables needs a few kilobytes).
MAX_MODEL_BYTES = 1 << 30

# Bytes of a member read to find its .npy header (NumPy's readers refuse a
# header longer than 10,000 bytes).
_NPY_HEAD_BYTES = 1 << 16
_NPY_MAGIC = b"\x93NUMPY"


class _Member(object):
    """One array of a model file, known from its headers alone."""

    def __init__(self, info, shape, fortran, dtype, offset):
        self.info = info
        self.shape = shape
        self.fortran = fortran
        self.dtype = dtype
        self.offset = offset

    @property
    def ndim(self):
        return len(self.shape)


class _Fields(object):
    """Read access to an .npz file that names what is wrong with it.

    Every member's zip entry and .npy header are checked when the file is
    opened (a real .npy array, no Python objects, declared sizes that agree
    with each other and stay under MAX_MODEL_BYTES); a field's data is read
    only when it is asked for.
    """

    def __init__(self, archive, label):
        self.archive = archive
        self.label = label
        self.members = {}
        infos = archive.infolist()
        total = sum(info.file_size for info in infos)
        if total > MAX_MODEL_BYTES:
            raise ModelFileError("model file %s unpacks to %d bytes, more "
                                 "than the %d a model file may hold"
                                 % (label, total, MAX_MODEL_BYTES))
        for info in infos:
            name = info.filename
            if not name.endswith(".npy"):
                raise ModelFileError("model file %s: member %r is not a .npy "
                                     "array" % (label, name))
            self.members[name[:-len(".npy")]] = self._inspect(info)

    def _fail(self, name, what):
        return ModelFileError("model file %s: field '%s' %s"
                              % (self.label, name, what))

    def _inspect(self, info):
        name = info.filename[:-len(".npy")]
        head = self._read(info, _NPY_HEAD_BYTES)
        if not head.startswith(_NPY_MAGIC):
            raise self._fail(name, "is not a NumPy array (no .npy header)")
        stream = io.BytesIO(head)
        field = "model file %s: field '%s'" % (self.label, name)
        shape, fortran, dtype = read_npy_header(stream, field, ModelFileError)
        size = dtype.itemsize
        for s in shape:
            size *= s
        offset = stream.tell()
        if offset + size != info.file_size:
            raise self._fail(name, "declares %d bytes of data but holds %d"
                             % (size, info.file_size - offset))
        return _Member(info, shape, fortran, dtype, offset)

    def _read(self, info, count):
        """Up to ``count`` bytes of a member, never more."""
        name = info.filename[:-len(".npy")] or info.filename
        try:
            with self.archive.open(info) as handle:
                return handle.read(count)
        except Exception as exc:   # bad CRC, encryption, unknown compression
            raise self._fail(name, "is damaged (%s)" % (exc,))

    def header(self, name):
        """The field's member, from its headers; its data is not read."""
        if name not in self.members:
            raise ModelFileError("model file %s lacks the field '%s'"
                                 % (self.label, name))
        return self.members[name]

    def get(self, name):
        member = self.header(name)
        data = self._read(member.info, member.info.file_size)
        if len(data) != member.info.file_size:
            raise self._fail(name, "is truncated")
        flat = np.frombuffer(data, dtype=member.dtype, offset=member.offset)
        return flat.reshape(member.shape,
                            order="F" if member.fortran else "C").copy()


def _field(fields, name, ndim):
    member = fields.header(name)
    if member.dtype.kind not in "fiu" or member.ndim != ndim:
        raise ModelFileError("model file %s: field '%s' must be a %d-d array "
                             "of numbers, not %s of shape %s"
                             % (fields.label, name, ndim, member.dtype,
                                member.shape))
    value = fields.get(name).astype(float)
    if not np.all(np.isfinite(value)):
        raise ModelFileError("model file %s: field '%s' holds a value that is "
                             "not a finite number" % (fields.label, name))
    return value


def _same(fields, name, got, n):
    if got != n:
        raise ModelFileError("model file %s: field '%s' is sized for %d "
                             "variables, the training range for %d"
                             % (fields.label, name, got, n))


def _open_archive(path, label):
    try:
        if not hasattr(path, "read"):
            with open(path, "rb") as handle:
                magic = handle.read(len(_NPY_MAGIC))
            if magic == _NPY_MAGIC:
                raise ModelFileError("model file %s is a single array, not a "
                                     ".npz archive of model fields" % label)
        return zipfile.ZipFile(path)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError,
            ValueError) as exc:
        raise ModelFileError("model file %s is not a NumPy .npz archive (%s)"
                             % (label, exc))


def load_model(path):
    """Read a model written by ``save``.  Never unpickles anything.

    The file's zip directory and the .npy header of every field are checked
    before any data is read: each field must be a plain NumPy array (no
    Python objects) of the type and number of dimensions the model needs,
    and the sizes they declare must agree and stay under MAX_MODEL_BYTES.

    Raises ModelFileError (a ValueError) naming the missing or malformed
    field, and OSError when the file cannot be opened.
    """
    label = repr(str(path)) if not hasattr(path, "read") else "<stream>"
    with _open_archive(path, label) as archive:
        fields = _Fields(archive, label)
        kind = fields.header("kind")
        if kind.dtype.kind != "U" or kind.ndim != 0 \
                or kind.dtype.itemsize > 4 * 64 \
                or str(fields.get("kind")) not in _KINDS:
            raise ModelFileError("model file %s: field 'kind' must be one of "
                                 "%s" % (label, ", ".join(sorted(_KINDS))))
        kind = fields.get("kind")
        fmt = fields.header("format")
        if fmt.ndim != 0 or fmt.dtype.kind not in "iu" \
                or int(fields.get("format")) != FILE_FORMAT:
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
