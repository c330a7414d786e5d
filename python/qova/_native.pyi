"""The evaluation engine of QOVA_RB, reporting per sample."""
from typing import Any, Dict

import numpy as np

def diagnose(
    namespace: Dict[str, Any],
    fault_sample: np.ndarray,
    fault_magnitude: np.ndarray,
    model: Any,
) -> Dict[str, Any]: ...
