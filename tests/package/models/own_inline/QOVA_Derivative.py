"""The index of models/own_imports with nothing imported from beside it:
the same arithmetic, written out."""
import numpy as np


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    e = x - (w1 + v1.dot(v1.T.dot(x - w1)))
    xi = (np.eye(v1.shape[0]) - v1.dot(v1.T))[:, combination]
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    return float(left.dot(left)), f, x, float(e.dot(e))
