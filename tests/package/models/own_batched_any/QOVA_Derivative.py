"""Model functions whose batched index holds for any loadings ``v1``: the
residual R = I - v1 v1' is symmetric, but a projector only when ``v1`` is
orthonormal, so each combination solves the normal equations of its own
columns, (R[:, c]' R[:, c]) f = R[:, c]' e."""
import numpy as np

# A combination whose Gram matrix has a Hadamard ratio (determinant over
# the product of its diagonal) below this is solved as the per-call
# function solves it: its columns are nearly dependent.
DEPENDENT = 1e-8


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    n = x.shape[0]
    residual = np.eye(n) - v1.dot(v1.T)
    e = residual.dot(x - w1)
    f = np.linalg.lstsq(residual[:, combination], e, rcond=None)[0]
    left = e - residual[:, combination].dot(f)
    return float(left.dot(left)), f, x, float(e.dot(e))


def QOVA_Derivative_batch(v1, v2, w1, w2, x, combinations):
    residual = np.eye(x.shape[0]) - v1.dot(v1.T)
    e = residual.dot(x - w1)
    gram, g = residual.dot(residual), residual.dot(e)
    c, k = combinations.shape
    a = gram[combinations[:, :, None], combinations[:, None, :]]
    with np.errstate(all="ignore"):
        diagonal = np.prod(gram[combinations, combinations], axis=1)
        dependent = ~(np.linalg.det(a) >= DEPENDENT * diagonal)
        a[dependent] = np.eye(k)
        f = np.linalg.solve(a, g[combinations][:, :, None])[:, :, 0]
        left = e - np.einsum("ckn,ck->cn", residual[combinations], f)
        out = np.einsum("cn,cn->c", left, left)
    for row in np.flatnonzero(dependent):
        out[row] = QOVA_Derivative(v1, v2, w1, w2, x, combinations[row])[0]
    return out
