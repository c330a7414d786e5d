import numpy as np


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    residual = np.eye(x.shape[0]) - v1.dot(v1.T)
    e = residual.dot(x - w1)               # what the model cannot explain
    xi = residual[:, combination]          # how a fault in each variable shows
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    # index first; the other three items are free for your own use
    return float(left.dot(left)), f, x, float(e.dot(e))


def QOVA_Derivative_batch(v1, v2, w1, w2, x, combinations):
    # every row of combinations (c, k) at once: the residual is a projector,
    # so the least-squares problem of a row is residual[c, c] f = e[c]
    residual = np.eye(x.shape[0]) - v1.dot(v1.T)
    e = residual.dot(x - w1)
    a = residual[combinations[:, :, None], combinations[:, None, :]]
    try:
        f = np.linalg.solve(a, e[combinations][:, :, None])[:, :, 0]
    except np.linalg.LinAlgError:
        f = np.einsum("cij,cj->ci", np.linalg.pinv(a), e[combinations])
    xi = np.transpose(residual[:, combinations], (1, 0, 2))   # (c, n, k)
    left = e[None, :] - np.einsum("cnk,ck->cn", xi, f)
    return np.einsum("cn,cn->c", left, left)
