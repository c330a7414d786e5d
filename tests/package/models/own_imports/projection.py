import numpy as np


def residual(v1):
    # what the loadings cannot explain, as a matrix
    return np.eye(v1.shape[0]) - v1.dot(v1.T)
