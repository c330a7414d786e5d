"""Reference models, data and command line around the ``QOVA_RB`` fault
detection and isolation evaluation.

>>> import qova
>>> normal = qova.simulate(500, seed=0)
>>> model = qova.PCAModel().fit(normal)
>>> faulty, magnitude = qova.inject(qova.simulate(100, seed=1), 2, 3.0)
>>> qova.evaluate(faulty, magnitude, model)        # doctest: +SKIP
Indicators(fdr=..., far=..., dr=..., rod=..., tc=...)
"""
from .data import (DataError, inject, load_csv, load_dat, load_data,
                   load_npy, simulate)
from .detection import Detection, detect
from .diagnosis import Diagnosis, diagnose
from .evaluation import Indicators, evaluate, native, siblings_path, sweep
from .models import AutoencoderModel, ModelFileError, PCAModel, load_model

__version__ = "0.1.0"

__all__ = ["PCAModel", "AutoencoderModel", "load_model", "ModelFileError",
           "simulate", "inject", "load_data", "load_csv", "load_npy",
           "load_dat", "DataError", "evaluate", "sweep", "Indicators",
           "native", "siblings_path", "diagnose", "Diagnosis", "detect",
           "Detection"]
