"""Run in a fresh interpreter: QOVA_RB bound to the worked example's model
functions, as the README's example binds it.  Prints, as JSON, one QOVA_RB
call over the batch and over every rung of a sweep, and what qova's front
ends give with the functions QOVA_RB is bound to."""
import json
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    from own_case import FOLDER, MAGNITUDES, example, percentages
    sys.path.insert(0, FOLDER)       # before the first import of QOVA_RB
    import QOVA_RB
    import qova
    from qova.evaluation.sweep import fault_batch
    warnings.simplefilter("ignore")
    normal, x, f, model = example()
    out = dict(single=percentages(QOVA_RB.QOVA_RB(x, f, model)))
    std = normal.std(axis=0, ddof=1)
    out["rungs"] = [percentages(QOVA_RB.QOVA_RB(
        *(fault_batch(normal, size, list(range(5)), std=std) + (model,))))
        for size in MAGNITUDES]
    # the functions QOVA_RB is bound to, by default
    out["evaluate"] = percentages(qova.evaluate(x, f, model, workers=2,
                                                chunk_size=7))
    out["diagnose"] = percentages(qova.diagnose(x, f, model).indicators)
    out["bound"] = QOVA_RB.QOVA_Fit.__module__
    qova.parallel.shutdown()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    main()
