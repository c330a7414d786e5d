import numpy as np

# A block whose residual Gram matrix has a determinant below this is solved
# as the per-call function solves it (its least-squares problem is nearly
# rank deficient, where the normal equations lose the per-call answer).
SINGULAR = 1e-8


def QOVA_Derivative(v1, v2, w1, w2, x, combination):
    residual = np.eye(x.shape[0]) - v1.dot(v1.T)
    e = residual.dot(x - w1)               # what the model cannot explain
    xi = residual[:, combination]          # how a fault in each variable shows
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    # index first; the other three items are free for your own use
    return float(left.dot(left)), f, x, float(e.dot(e))


def _per_call(v1, e, combination):
    # the per-call least-squares problem of one combination
    xi = -v1.dot(v1[combination].T)
    xi[combination, np.arange(len(combination))] += 1.0
    f = np.linalg.lstsq(xi, e, rcond=None)[0]
    left = e - xi.dot(f)
    return left.dot(left)


def _det(a):
    # determinants of a (c, k, k) stack; written out for the small sizes
    # most searches end at
    k = a.shape[1]
    if k == 2:
        return a[:, 0, 0] * a[:, 1, 1] - a[:, 0, 1] * a[:, 1, 0]
    if k == 3:
        return (a[:, 0, 0] * (a[:, 1, 1] * a[:, 2, 2] - a[:, 1, 2] * a[:, 2, 1])
                - a[:, 0, 1] * (a[:, 1, 0] * a[:, 2, 2] - a[:, 1, 2] * a[:, 2, 0])
                + a[:, 0, 2] * (a[:, 1, 0] * a[:, 2, 1] - a[:, 1, 1] * a[:, 2, 0]))
    return np.linalg.det(a)


def QOVA_Derivative_batch(v1, v2, w1, w2, x, combinations):
    # every row of combinations (c, k) at once.  The residual
    # R = I - v1 v1' is a projector, so e = R (x - w1) needs no n x n
    # matrix, column j of R is E_j - v1 v1[j]', and the least-squares
    # problem of a row is R[c, c] f = e[c].
    z = x - w1
    e = z - v1.dot(v1.T.dot(z))
    c, k = combinations.shape
    if k == 1:
        j = combinations[:, 0]
        vj = v1.take(j, axis=0)
        rjj = 1.0 - np.add.reduce(vj * vj, axis=1)  # 1 - |v1_j|^2
        ej = e.take(j)
        if np.minimum.reduce(rjj) >= SINGULAR:
            # no column nearly singular: the closed form for every row
            return e.dot(e) - ej * ej / rjj
        bad = np.flatnonzero(~(rjj >= SINGULAR))
        rjj[bad] = 1.0
        out = e.dot(e) - ej * ej / rjj
    else:
        residual = np.eye(x.shape[0]) - v1.dot(v1.T)
        a = residual[combinations[:, :, None], combinations[:, None, :]]
        bad = np.flatnonzero(~(_det(a) >= SINGULAR))
        if len(bad):
            a[bad] = np.eye(k)
        f = np.linalg.solve(a, e[combinations][:, :, None])[:, :, 0]
        # the residual left, e - R[:, c] f, formed as the per-call one is
        # (rows of the symmetric R are its columns): its length is
        # first-order insensitive to the rounding of f
        left = e - np.einsum("ckn,ck->cn", residual[combinations], f)
        out = np.einsum("cn,cn->c", left, left)
    for row in bad:
        out[row] = _per_call(v1, e, combinations[row])
    return out
