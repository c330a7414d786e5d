"""Reconstruction-based index of one scaled sample along a combination of
variables: ``QOVA_Derivative(v1, v2, w1, w2, x_row, combination)`` returns
``(index, fault_estimate, reconstructed_sample, spe)``.  Serves PCA and
autoencoder models.

Bound to ``qova.models.kernels.derivative``: the native kernel when
``qova._kernels`` imports, else its Python twin (``QOVA_KERNELS=python``
forces the twin).
"""
from qova.models.kernels import derivative as QOVA_Derivative  # noqa: F401  (called per combination)
from qova.models.kernels_batch import derivative_batch  # noqa: E402


def QOVA_Derivative_batch(v1, v2, w1, w2, x, combinations):
    """The indices of ``x`` along every row of ``combinations`` at once, for
    ``qova.search.batched``."""
    return derivative_batch(v1, v2, w1, w2, x, combinations, QOVA_Derivative)
