"""Reconstruction of one scaled sample by a qova reference model:
``QOVA_Fit(x_row, v1, v2, w1, w2)``.  Serves PCA and autoencoder models.

Bound to ``qova.models.kernels.fit``: the native kernel when ``qova._kernels``
imports, else its Python twin (``QOVA_KERNELS=python`` forces the twin).
"""
from qova.models.kernels import fit as QOVA_Fit  # noqa: F401  (bound, not wrapped: called per sample)
# the whole-block form, for qova.search.batched
from qova.models.kernels_batch import fit_batch as QOVA_Fit_batch  # noqa: F401,E402
