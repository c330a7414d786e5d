"""The engine of the loaded QOVA_RB, reporting per sample."""
from typing import Any, Callable, Dict, Optional

import numpy as np

def diagnose(
    function: Callable[..., Any],
    fault_sample: np.ndarray,
    fault_magnitude: np.ndarray,
    model: Any,
    names: Optional[Dict[str, Any]] = ...,
    /,
) -> Dict[str, Any]: ...
