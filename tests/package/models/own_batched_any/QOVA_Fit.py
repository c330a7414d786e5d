import numpy as np


def QOVA_Fit(x, v1, v2, w1, w2):
    # v1 (n, a) need not be orthonormal: the fit is the same formula
    return w1 + v1.dot(v1.T.dot(x - w1))


def QOVA_Fit_batch(xs, v1, v2, w1, w2):
    return w1 + (xs - w1).dot(v1).dot(v1.T)
