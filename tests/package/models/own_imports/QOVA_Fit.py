def QOVA_Fit(x, v1, v2, w1, w2):
    # v1: loadings (n, a), w1: centre (n,); v2 and w2 are unused here
    return w1 + v1.dot(v1.T.dot(x - w1))
