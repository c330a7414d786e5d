"""The worked example's index, written the way a folder of model functions
is written: the reconstruction comes from this folder's own QOVA_Fit, the
residual matrix from a helper module beside it."""
import numpy as np

import projection
from QOVA_Fit import QOVA_Fit


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    e = x - QOVA_Fit(x, v1, v2, w1, w2)
    xi = projection.residual(v1)[:, combination]
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    return float(left.dot(left)), f, x, float(e.dot(e))
