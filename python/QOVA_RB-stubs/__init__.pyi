"""Fault detection and isolation indicators of a reconstruction model."""
from types import ModuleType
from typing import Any, Callable, Dict, Tuple

# Under another name: the module's own `np` is a name it looks up at every use.
import numpy as _np

np: ModuleType
time: ModuleType
itertools: ModuleType
QOVA_Fit: Callable[..., Any]
QOVA_Derivative: Callable[..., Any]
__test__: Dict[str, Any]

def QOVA_RB(
    fault_sample: _np.ndarray,
    fault_magnitude: _np.ndarray,
    model: Any,
) -> Tuple[_np.float64, _np.float64, int, _np.float64, float]:
    """(fdr, far, tc, dr, rod) of the batch: fdr, far, dr and rod in percent, tc in ms."""
    ...
