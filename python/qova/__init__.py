"""The public names of qova: models, data and evaluation around ``QOVA_RB``.

>>> import qova
>>> normal = qova.simulate(500, seed=0)
>>> model = qova.PCAModel().fit(normal)
>>> faulty, magnitude = qova.inject(qova.simulate(100, seed=1), 2, 3.0)
>>> qova.evaluate(faulty, magnitude, model)        # doctest: +SKIP
Indicators(fdr=..., far=..., tc=..., dr=..., rod=...)
"""
from .data import (DataError, LayoutNote, inject, load_csv, load_dat,
                   load_data, load_npy, read_data, simulate)
from .detection import Detection
from .monitor import detect
from .diagnosis import Diagnosis
from .dispatch import diagnose
from .evaluation import Indicators, evaluate
from .functions import FunctionsError
from .ladder import sweep
from .loader import native, siblings_path
from .model_arrays import ArrayModel, load_model_arrays, save_model_arrays
from .models import AutoencoderModel, ModelFileError, PCAModel, load_model
from . import parallel  # noqa: F401  (qova.parallel.shutdown() after import qova)
from . import plots  # noqa: F401  (matplotlib itself waits for the first plot)
from .version import __version__

__all__ = ["PCAModel", "AutoencoderModel", "load_model", "ModelFileError",
           "simulate", "inject", "load_data", "load_csv", "load_npy",
           "load_dat", "read_data", "LayoutNote", "DataError", "evaluate",
           "sweep", "Indicators", "native", "siblings_path", "diagnose",
           "Diagnosis", "detect", "Detection", "FunctionsError", "ArrayModel",
           "save_model_arrays", "load_model_arrays", "plots"]
