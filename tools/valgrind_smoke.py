"""Smoke run of QOVA_RB for a memory checker: every failing case of the
reliability table once, and successful calls of several shapes, through both
the real NumPy and a stand-in of it.

    python tools/valgrind_smoke.py
"""
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
MODULE_ROOM = os.path.join(TESTS, "module")
sys.path[:0] = [os.path.join(MODULE_ROOM, "reliability"), os.path.join(TESTS, "support"),
                os.path.join(MODULE_ROOM, "models", "linear")]

import numpy as np  # noqa: E402

import QOVA_RB  # noqa: E402
from doubles import StandIn, steady_clock, table_derivative, zero_fit  # noqa: E402
from harness import rebound  # noqa: E402
from linear_model import faulty_batch, train_linear_model  # noqa: E402
from test_failure_lines import CASES  # noqa: E402

try:
    from qova import _diagnostics
except ImportError:  # the module alone, without its package
    _diagnostics = None


def main():
    failures = 0
    for case in CASES:
        call = case.make()
        try:
            call()
        except case.exception:
            failures += 1
        else:
            raise SystemExit("%r did not fail" % (case,))

    successes = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for m, n in ((0, 2), (1, 1), (3, 2), (4, 3)):
            model = train_linear_model(n, seed=m + n)
            sample, magnitude = faulty_batch(model, m, seed=m + n)
            for numpy in (np, StandIn(np)):
                with rebound(QOVA_RB, np=numpy, time=steady_clock()):
                    assert len(QOVA_RB.QOVA_RB(sample, magnitude, model)) == 5
                    successes += 1
                    if _diagnostics is not None:
                        # the per-sample front end, also with magnitudes of another shape
                        report = _diagnostics.diagnose(QOVA_RB.QOVA_RB, sample, magnitude, model)
                        assert len(report["result"]) == 5
                        try:
                            _diagnostics.diagnose(QOVA_RB.QOVA_RB, sample, magnitude[:, :1], model)
                        except ValueError:
                            pass
                        successes += 1
        model = train_linear_model(3, seed=1)
        model.sigma = 0.0
        with rebound(QOVA_RB, QOVA_Fit=zero_fit,
                     QOVA_Derivative=table_derivative({(1,): np.nan}, 1e9)):
            sample = np.full((2, 3), 0.5)
            assert len(QOVA_RB.QOVA_RB(sample, np.eye(2, 3), model)) == 5
            successes += 1
    print("smoke: %d failing calls, %d successful calls" % (failures, successes))


if __name__ == "__main__":
    main()
