"""Control limits: the confidence they are set at, the theoretical limits of
a PCA model's SPE and T^2, and empirical quantiles."""
import numpy as np

__all__ = ["NORMAL_QUANTILE_99", "DEFAULT_CONFIDENCE", "check_confidence",
           "spe_limit", "t2_limit", "empirical_limit", "moment_limit"]

# Standard normal quantile at 0.99 (scipy.stats.norm.ppf(0.99)), kept for
# callers that imported it; the limits themselves take quantiles from SciPy.
NORMAL_QUANTILE_99 = 2.3263478740408408

# Confidence of the control limits unless another is chosen.
DEFAULT_CONFIDENCE = 0.99


def check_confidence(confidence):
    """``confidence`` as a float strictly between 0 and 1, or ValueError."""
    try:
        value = float(confidence)
    except (TypeError, ValueError):
        raise ValueError("confidence must be a number between 0 and 1, not %r"
                         % (confidence,))
    if isinstance(confidence, bool) or not 0 < value < 1:
        raise ValueError("confidence must be a number between 0 and 1, not %r"
                         % (confidence,))
    return value


def spe_limit(eigenvalues, n_components, confidence=DEFAULT_CONFIDENCE):
    """Control limit of the squared prediction error of a PCA model, from the
    variances left out of the model.

    The Jackson-Mudholkar limit with the standard normal quantile at
    ``confidence``; where it is undefined (h0 <= 0, or a negative base), Box's
    scaled chi-square approximation g chi2(h) with g = theta2/theta1 and
    h = theta1^2/theta2.  Quantiles come from ``scipy.stats``.
    """
    from scipy import stats
    confidence = check_confidence(confidence)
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
    confidence = check_confidence(confidence)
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
                               100.0 * check_confidence(confidence)))


def moment_limit(values, confidence):
    """The ``confidence`` quantile of the scaled chi-square g chi2(h) with
    the mean and variance of ``values`` (g = var / (2 mean), h = 2 mean^2 /
    var): a limit for squared prediction errors that uses every value, not
    the few beyond the quantile."""
    from scipy import stats
    values = np.asarray(values, dtype=float)
    mean = float(np.mean(values))
    var = float(np.var(values, ddof=1))
    if not (mean > 0 and var > 0):
        raise ValueError("the held-out squared prediction errors have no "
                         "spread to fit a limit to (mean %g, variance %g)"
                         % (mean, var))
    g = var / (2.0 * mean)
    h = 2.0 * mean * mean / var
    return float(g * stats.chi2.ppf(check_confidence(confidence), h))
