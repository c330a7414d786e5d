"""The public names of qova: models, data and evaluation around ``QOVA_RB``.

>>> import qova
>>> normal = qova.simulate(500, seed=0)
>>> model = qova.PCAModel().fit(normal)
>>> faulty, magnitude = qova.inject(qova.simulate(100, seed=1), 2, 3.0)
>>> qova.evaluate(faulty, magnitude, model)        # doctest: +SKIP
Indicators(fdr=..., far=..., tc=..., dr=..., rod=...)
"""
from .data.readers import (DataError, LayoutNote, load_csv, load_dat,
                           load_data, load_npy, read_data)
from .data.simulation import inject, simulate
from .monitoring.statistics import Detection
from .monitoring.monitor import detect
from .engine.diagnosis import Diagnosis
from .evaluation.diagnose import diagnose
from .evaluation.evaluate import Indicators, evaluate
from .engine.functions import FunctionsError
from .evaluation.sweep import sweep
from .engine.loader import native, siblings_path
from .models.arrays import ArrayModel
from .models.autoencoder import AutoencoderModel
from .models.pca import PCAModel
from .models.storage import (ModelFileError, load_model, load_model_arrays,
                             save_model_arrays)
from . import parallel  # noqa: F401  (qova.parallel.shutdown() after import qova)
from .report import plots  # noqa: F401  (matplotlib itself waits for the first plot)
from .runtime.notices import (BoundedSearchWarning, LongSearchWarning,
                              ModelWarning, QovaWarning, SearchWarning)
from .version import __version__

__all__ = ["PCAModel", "AutoencoderModel", "load_model", "ModelFileError",
           "simulate", "inject", "load_data", "load_csv", "load_npy",
           "load_dat", "read_data", "LayoutNote", "DataError", "evaluate",
           "sweep", "Indicators", "native", "siblings_path", "diagnose",
           "Diagnosis", "detect", "Detection", "FunctionsError", "ArrayModel",
           "save_model_arrays", "load_model_arrays", "plots", "QovaWarning",
           "SearchWarning", "LongSearchWarning", "BoundedSearchWarning",
           "ModelWarning"]
