"""A folder of model functions whose modules import each other, through the
front ends that spread their work, for ``test_folder_imports.py``.

``python folder_cases.py spawn`` runs them with worker processes that start
by spawning; ``python folder_cases.py dask`` on a local Dask cluster.  Each
prints, as JSON, ``{case: result}`` in the form ``outcome`` gives.
"""
import json
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
# QOVA_Derivative does ``from QOVA_Fit import QOVA_Fit`` and imports a
# helper module of the folder
IMPORTS = os.path.join(HERE, "models", "own_imports")
# the same arithmetic with nothing imported from the folder
INLINE = os.path.join(HERE, "models", "own_inline")


def outcome(result):
    """Bit patterns of the indicators (without ``tc``), and for a
    diagnosis the isolated variables and accepted sizes."""
    from own_case import bits
    if hasattr(result, "indicators"):
        i = result.indicators
        return dict(indicators=bits(i[:2] + i[3:]),
                    isolated=result.isolated.astype(int).tolist(),
                    accepted=result.accepted_size.tolist())
    return dict(indicators=bits(result[:2] + result[3:]))


def cases(mode):
    """``{case: front end}``, each a function of ``(x, f, model, folder)``."""
    import qova
    if mode == "dask":
        return {"evaluate": lambda x, f, m, folder: qova.evaluate(
            x, f, m, backend="dask", workers=2, chunk_size=9,
            functions=folder)}
    return {
        "evaluate": lambda x, f, m, folder: qova.evaluate(
            x, f, m, workers=2, chunk_size=7, functions=folder),
        "diagnose": lambda x, f, m, folder: qova.diagnose(
            x, f, m, workers=2, search="exhaustive", functions=folder),
    }


def run(mode, folder):
    import qova
    from own_case import example
    _, x, f, model = example()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = dict((name, outcome(front(x, f, model, folder)))
                   for name, front in cases(mode).items())
    qova.parallel.shutdown()
    return out


def main(argv):
    if argv[1] == "spawn":
        import multiprocessing
        multiprocessing.set_start_method("spawn")
    print(json.dumps(run(argv[1], IMPORTS)))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    main(sys.argv)
