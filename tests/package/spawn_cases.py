"""Every front end that starts worker processes, run once on a few workers
and once in this process, for the comparison of ``test_spawn.py``.

``python spawn_cases.py spawn`` runs the workers' side in an interpreter
whose processes start by spawning, as they always do on Windows and macOS:
a worker then imports everything it needs afresh instead of inheriting the
parent's memory.  Each case prints its indicators (bit patterns, without
``tc``) and, for a diagnosis, the isolated variables and accepted sizes.
"""
import json
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
OWN = os.path.join(HERE, "models", "own")
OWN_BATCHED = os.path.join(HERE, "models", "own_batched")

# name: (front end, model, functions, options)
CASES = {
    "evaluate reference": ("evaluate", "pca", None, {}),
    "evaluate own": ("evaluate", "own", OWN, {}),
    "diagnose fast": ("diagnose", "pca", None, {}),
    "diagnose own per call": ("diagnose", "own", OWN,
                              dict(search="exhaustive")),
    "diagnose own batched": ("diagnose", "own", OWN_BATCHED,
                             dict(search="batched")),
}


def batches():
    """``{model name: (x, f, model)}``."""
    import qova
    from own_case import example
    _, x, f, own = example()
    pca = qova.PCAModel().fit(qova.simulate(300, seed=0))
    import numpy as np
    clean = qova.simulate(60, seed=1)
    faulty, magnitude = qova.inject(clean[30:], 2, 1.5)
    px = np.vstack([clean[:30], faulty])
    pf = np.vstack([np.zeros_like(clean[:30]), magnitude])
    return {"own": (x, f, own), "pca": (px, pf, pca)}


def run(workers):
    """``{case: result}`` with ``workers`` processes (1: this one)."""
    import qova
    from own_case import bits
    data = batches()
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, (front, which, functions, options) in CASES.items():
            x, f, model = data[which]
            if front == "evaluate":
                r = qova.evaluate(x, f, model, functions=functions,
                                  workers=workers, **options)
                out[name] = dict(indicators=bits(r[:2] + r[3:]))
            else:
                d = qova.diagnose(x, f, model, functions=functions,
                                  workers=workers, **options)
                i = d.indicators
                out[name] = dict(indicators=bits(i[:2] + i[3:]),
                                 isolated=d.isolated.astype(int).tolist(),
                                 accepted=d.accepted_size.tolist())
    qova.parallel.shutdown()
    return out


def main(argv):
    import multiprocessing
    multiprocessing.set_start_method(argv[1])
    print(json.dumps(run(workers=2)))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    main(sys.argv)
