"""Reconstruction-based index of the linear model of QOVA_Fit.py.

With M = I - v1 @ v2 and c = w1 @ v2 + w2 the residual of a sample x is
r = x @ M - c.  Moving x by f along the unit directions of the variables in
`combination` changes the residual by f @ M[combination, :], so the best
reconstruction along those directions is the least-squares f, in closed form

    f = pinv(G @ G.T) @ (G @ r),   G = M[combination, :]

and the index is the squared residual that remains: |r - f @ G|**2.
"""
import numpy as np


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    x = np.asarray(x, dtype=float)
    n = v1.shape[0]
    if x.ndim != 1 or x.shape[0] != n:
        raise ValueError("sample of shape %r does not fit a model of %d variables"
                         % (x.shape, n))
    columns = np.asarray(combination)
    if columns.ndim != 1 or columns.dtype.kind not in "iu":
        raise TypeError("combination must be a one-dimensional integer array")
    residual_map = np.eye(n) - v1 @ v2
    residual = x @ residual_map - (w1 @ v2 + w2)
    spe = float(residual @ residual)
    directions = residual_map[columns, :]
    magnitude = np.linalg.pinv(directions @ directions.T) @ (directions @ residual)
    remaining = residual - magnitude @ directions
    rbindex = float(remaining @ remaining)
    reconstructed = x.copy()
    reconstructed[columns] -= magnitude
    return rbindex, magnitude, reconstructed, spe
