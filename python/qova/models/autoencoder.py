"""An auto-associative network with one tanh hidden layer, as a reference
model, and its full-batch Adam trainer."""
import numpy as np

from .base import _Model
from .limits import DEFAULT_CONFIDENCE
from .pca import PCAModel
from .samples import scale

__all__ = ["AutoencoderModel", "start_pca"]


def start_pca():
    """The PCA an autoencoder starts from and takes its scaling from: range
    scaling, which keeps its scaled inputs within tanh's near-linear range,
    and the variance rule for the hidden layer's width."""
    return PCAModel(criterion="variance", scaling="range", limits="theory")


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
        override (and replace) the constructor's, as ``set_params`` would;
        the fitting itself never changes a parameter.  ``sigma`` is the
        ``confidence`` quantile of the training samples' squared prediction
        errors.
        """
        self._fit_keywords(hidden=hidden, seed=seed, epochs=epochs,
                           learning_rate=learning_rate)
        return self._train(normal_data, None)

    def _train(self, normal_data, bounds):
        """``fit``; ``bounds``: the (maxdata, mindata) to scale with instead
        of the training range, for a network in another model's units."""
        x = self._training_data(normal_data)
        names = self.feature_names_in_
        n = x.shape[1]
        pca = start_pca()._fit(x, None, self.hidden, limits=False,
                               bounds=bounds)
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

    def _fold_model(self, x):
        return AutoencoderModel(**self._same_size_params())._train(
            x, (self.maxdata, self.mindata))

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
        self.v1 = fields.number("v1", 2)
        self.v2 = fields.number("v2", 2)
        self.w1 = fields.number("w1", 1)
        self.w2 = fields.number("w2", 1)
        n = self.maxdata.shape[0]
        h = self.v1.shape[0]
        fields.same("v1", self.v1.shape[1], n)
        fields.same("v2", self.v2.shape[0], n)
        fields.same("w2", self.w2.shape[0], n)
        for name, got in (("v2", self.v2.shape[1]), ("w1", self.w1.shape[0])):
            if got != h:
                raise fields.fail("field '%s' does not fit the %d hidden "
                                  "units of 'v1'" % (name, h))
        self.hidden = h
        # older files kept no confidence: theirs was always 0.99
        if fields.optional_number("confidence", 0) is not None:
            self._confidence = fields.fraction("confidence")
        self._load_optional(fields)

    def _sizes(self):
        sizes = super(AutoencoderModel, self)._sizes()
        sizes.insert(1, ("hidden", "%d" % self.n_hidden_))
        return sizes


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
