import numpy as np


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    residual = np.eye(x.shape[0]) - v1.dot(v1.T)
    e = residual.dot(x - w1)               # what the model cannot explain
    xi = residual[:, combination]          # how a fault in each variable shows
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    # index first; the other three items are free for your own use
    return float(left.dot(left)), f, x, float(e.dot(e))
