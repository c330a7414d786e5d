"""Training of the linear test model and batches of faulty samples for it.

The parameters match what models/linear/QOVA_Fit.py and QOVA_Derivative.py
expect: v1 = loadings P (n, k), v2 = P.T, w1 = -mean @ P, w2 = mean, where mean
is the training mean of the scaled data.
"""
import types

import numpy as np

TRAINING_ROWS = 200
# Share of training errors below the control limit.
CONTROL_QUANTILE = 0.99


def scale(x, maxdata, mindata):
    """Scale rows into [-1, 1] with the same operations, in the same order, as the module."""
    m = x.shape[0]
    return ((2 * x - np.tile(maxdata, (m, 1)) - np.tile(mindata, (m, 1)))
            / (np.tile(maxdata, (m, 1)) - np.tile(mindata, (m, 1))))


def train_linear_model(n, seed, components=None):
    """A model object trained on seeded correlated data of n process variables."""
    rng = np.random.RandomState(seed)
    k = n // 2 if components is None else components
    latent = rng.randn(TRAINING_ROWS, max(k, 1))
    mixing = rng.randn(max(k, 1), n)
    offset = rng.uniform(-50.0, 50.0, n)
    spread = rng.uniform(0.5, 20.0, n)
    noise = 0.1 * rng.randn(TRAINING_ROWS, n)
    train = (latent @ mixing + noise) * spread + offset

    maxdata = train.max(axis=0)
    mindata = train.min(axis=0)
    scaled = scale(train, maxdata, mindata)
    mean = scaled.mean(axis=0)
    _, _, vt = np.linalg.svd(scaled - mean, full_matrices=False)
    loadings = vt[:k].T.copy()

    model = types.SimpleNamespace(
        v1=loadings, v2=loadings.T.copy(), w1=-(mean @ loadings), w2=mean.copy(),
        maxdata=maxdata, mindata=mindata, sigma=None)
    residual = scaled - ((scaled @ model.v1 + model.w1) @ model.v2 + model.w2)
    model.train = train
    model.train_spe = np.sum(residual * residual, axis=1)
    model.sigma = float(np.quantile(model.train_spe, CONTROL_QUANTILE))
    return model


def with_sigma(model, sigma):
    """A shallow copy of the model with another control limit."""
    copy = types.SimpleNamespace(**vars(model))
    copy.sigma = sigma
    return copy


def faulty_batch(model, m, seed, fault_share=0.6):
    """m samples near the training data, a share of them shifted by a fault.

    Returns (fault_sample, fault_magnitude).  Magnitudes are in process units;
    some faulty variables get a negative or a zero magnitude, which count as
    fault-free although the sample is still moved.
    """
    rng = np.random.RandomState(seed)
    n = model.maxdata.shape[0]
    span = model.maxdata - model.mindata
    rows = rng.randint(0, model.train.shape[0], size=m)
    normal = model.train[rows] + 0.01 * span * rng.randn(m, n)
    magnitude = np.zeros((m, n))
    for i in range(m):
        if rng.uniform() >= fault_share:
            continue
        count = rng.randint(1, n + 1)
        columns = rng.choice(n, size=count, replace=False)
        size = rng.uniform(0.05, 1.5, size=count) * span[columns]
        kind = rng.uniform(size=count)
        size[kind < 0.15] *= -1.0
        size[kind > 0.92] = 0.0
        magnitude[i, columns] = size
    return normal + magnitude, magnitude
