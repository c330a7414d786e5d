"""Reconstruction of one scaled sample by a linear latent-variable model.

The model maps a sample x (n values) to k scores and back:

    x_hat = (x @ v1 + w1) @ v2 + w2

v1 is the (n, k) loading matrix, v2 its (k, n) transpose, w1 (k values) and
w2 (n values) the offsets that centre the sample on the training mean.
"""
import numpy as np


def QOVA_Fit(x, v1, v2, w1, w2):
    x = np.asarray(x, dtype=float)
    if x.ndim != 1 or x.shape[0] != v1.shape[0]:
        # A model whose loadings do not fit the sample is a caller error;
        # say so here instead of letting matmul report an opaque shape.
        raise ValueError("sample of shape %r does not fit a model of %d variables"
                         % (x.shape, v1.shape[0]))
    return (x @ v1 + w1) @ v2 + w2
