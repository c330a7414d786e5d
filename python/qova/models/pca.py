"""Linear PCA of the scaled training samples, as a reference model."""
import numpy as np

from ..runtime.notices import ModelWarning, warn
from .base import _Model
from .limits import DEFAULT_CONFIDENCE, spe_limit, t2_limit
from .samples import scale, training_range

__all__ = ["PCAModel"]


# Entries of R R - R and R - R' a fitted projector stays within: a thousand
# times its rounding, and far inside the native search's margin.
PROJECTOR_TOLERANCE = 1e-12


NOT_ORTHONORMAL = ("this PCA model's loadings are not orthonormal, so its "
                   "residual is not an orthogonal projection: it is searched "
                   "per call by its model functions, exact but slower")


def is_projector(r):
    """True when ``r`` is, to rounding, a symmetric idempotent matrix."""
    r = np.asarray(r, dtype=np.float64)
    if r.ndim != 2 or r.shape[0] != r.shape[1] or not np.all(np.isfinite(r)):
        return False
    return bool(np.max(np.abs(r - r.T)) <= PROJECTOR_TOLERANCE
                and np.max(np.abs(r.dot(r) - r))
                <= PROJECTOR_TOLERANCE)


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
    def t2_limit(self):
        """Control limit of Hotelling's T^2 (None when unknown: a file from
        before the training sample count was kept).  A file that did not
        store it derives it here, the first time it is asked for."""
        if self._t2_pending:
            self.t2_limit = self._t2_at(self._confidence)
        return self._t2_limit

    @t2_limit.setter
    def t2_limit(self, value):
        self._t2_limit = value
        self._t2_pending = False

    def __setstate__(self, state):
        state = dict(state)
        if "t2_limit" in state:
            # pickled before the limit could wait to be derived
            state["_t2_limit"] = state.pop("t2_limit")
            state["_t2_pending"] = False
        self.__dict__.update(state)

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
        constructor's, as ``set_params`` would; the fitting itself never
        changes a parameter.
        """
        return self._fit(normal_data, variance, n_components, True)

    def _fit(self, normal_data, variance, n_components, limits):
        """``fit``; without ``limits`` only the subspace, as a start that
        needs no control limit (and so no SciPy)."""
        if variance is not None and n_components is None:
            # a variance asks for the components it explains, not a count
            self.set_params(n_components=None)
        self._fit_keywords(variance=variance, n_components=n_components)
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
        if limits:
            self._limits(self.confidence)
        self._bind()
        return self

    def _same_size_params(self):
        return dict(self.get_params(), n_components=self.n_components_)

    def _limits(self, confidence):
        a = self.loadings.shape[1]
        sigma = (self._empirical("spe", confidence) if "spe" in self._calibration
                 else spe_limit(self.eigenvalues, a, confidence))
        self.sigma, self.t2_limit = sigma, self._t2_at(confidence)

    def _t2_at(self, confidence):
        if "t2" in self._calibration:
            return self._empirical("t2", confidence)
        if self.n_samples_ is not None:
            return t2_limit(self.n_samples_, self.loadings.shape[1],
                            confidence)
        return None       # a file from before the sample count was kept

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
        of c.  ``qova.search.native`` searches such models natively.

        None when ``w1`` is not an orthogonal projector (loadings that are
        not orthonormal, as a file edited by hand may hold): the model
        functions' index is then not that minimum, and only their own
        search decides as they do."""
        self._require_fitted()
        if not is_projector(self.w1):
            return None
        return self.v2, self.w1

    def _load(self, fields):
        self.loadings = fields.number("loadings", 2)
        self.centre = fields.number("centre", 1)
        self.eigenvalues = fields.number("eigenvalues", 1)
        self._confidence = fields.fraction("confidence")
        n = self.maxdata.shape[0]
        fields.same("loadings", self.loadings.shape[0], n)
        fields.same("centre", self.centre.shape[0], n)
        fields.same("eigenvalues", self.eigenvalues.shape[0], n)
        if not 1 <= self.loadings.shape[1] < n:
            raise fields.fail("field 'loadings' keeps %d components of %d "
                              "variables" % (self.loadings.shape[1], n))
        self._n_components = self.loadings.shape[1]
        self._load_optional(fields)
        # the limits stay as saved: recomputing them would load SciPy at
        # every start-up for numbers the file already holds
        stored = fields.optional_number("t2_limit", 0)
        if stored is None:
            self._t2_pending = True
        elif stored < 0:
            raise fields.fail("field 't2_limit' must not be negative")
        else:
            self.t2_limit = float(stored)
        self._bind()
        if not is_projector(self.w1):
            warn(NOT_ORTHONORMAL, ModelWarning)

    def _saved_limits(self):
        t2 = self.t2_limit
        return {} if t2 is None else {"t2_limit": np.array(float(t2))}

    def _sizes(self):
        sizes = super(PCAModel, self)._sizes()
        sizes.insert(1, ("components", "%d" % self.n_components_))
        if self.t2_limit is not None:
            sizes.append(("t2_limit", "%.6g" % self.t2_limit))
        return sizes
