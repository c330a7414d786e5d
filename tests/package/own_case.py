"""The README's worked example: a model of its own, with its two model
functions in models/own/, and a batch whose percentages are not round."""
import json
import os
import subprocess
import sys
import types

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "models", "own")
# the same functions by module name, with this folder on sys.path
NAMES = ("models.own.QOVA_Fit:QOVA_Fit",
         "models.own.QOVA_Derivative:QOVA_Derivative")
MAGNITUDES = [0.5, 4.0]


def train(normal):
    """The README's model trained on ``normal`` as the README trains it: two
    loadings of the scaled samples, the 99th percentile of their errors."""
    maxdata, mindata = normal.max(axis=0), normal.min(axis=0)
    scaled = (2 * normal - maxdata - mindata) / (maxdata - mindata)
    centre = scaled.mean(axis=0)
    loadings = np.linalg.svd(scaled - centre, full_matrices=False)[2][:2].T
    e = (scaled - centre) - (scaled - centre).dot(loadings).dot(loadings.T)
    return types.SimpleNamespace(
        v1=loadings, v2=None, w1=centre, w2=None,
        sigma=float(np.percentile(np.sum(e * e, axis=1), 99)),
        maxdata=maxdata, mindata=mindata)


def example():
    """``(normal, test, magnitude, model)``: the README's model, trained as
    it trains it, and a batch with a bias on one variable in some rows and
    small faults on two variables in others."""
    rng = np.random.RandomState(0)
    latent = rng.standard_normal((500, 2))
    mixing = rng.standard_normal((2, 5))
    normal = latent.dot(mixing) + 0.1 * rng.standard_normal((500, 5))
    model = train(normal)
    test = latent[:120].dot(mixing) + 0.1 * rng.standard_normal((120, 5))
    magnitude = np.zeros_like(test)
    test[50:80, 3] += 2.0
    magnitude[50:80, 3] = 2.0
    test[80:, 1] += 0.3
    test[80:, 4] -= 0.5
    magnitude[80:, 1] = 0.3
    magnitude[80:, 4] = 0.5
    return normal[400:], test, magnitude, model


def bits(values):
    return [float(v).hex() for v in values]


def percentages(result):
    """fdr, far, dr and rod of a result in QOVA_RB's order, as bit patterns."""
    fdr, far, _, dr, rod = result
    return bits([fdr, far, dr, rod])


def run_oracle():
    """One QOVA_RB call, in an interpreter whose QOVA_RB is bound to the
    example's functions (the room's is bound to the reference ones)."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "own_oracle.py")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])
