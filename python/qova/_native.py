"""The per-sample front end under its former name and calling convention.

``diagnose(namespace, ...)`` takes the namespace of the imported ``QOVA_RB``
module and runs ``qova._diagnostics.diagnose`` on the function published
there. Kept for callers written against that convention; new code calls
``qova._diagnostics.diagnose`` with ``QOVA_RB.QOVA_RB`` itself.
"""
from typing import Any, Dict

from . import _diagnostics

__all__ = ["diagnose"]


def diagnose(namespace: Dict[str, Any], fault_sample: Any,
             fault_magnitude: Any, model: Any) -> Dict[str, Any]:
    """``qova._diagnostics.diagnose`` on the ``QOVA_RB`` whose module
    namespace is ``namespace``; TypeError for anything but that dict."""
    if not isinstance(namespace, dict):
        raise TypeError("diagnose() argument 1 must be dict, not %s"
                        % type(namespace).__name__)
    function = namespace.get("QOVA_RB")
    if getattr(function, "__globals__", None) is not namespace:
        raise TypeError("diagnose() argument 1 must be the namespace of the "
                        "module QOVA_RB")
    return _diagnostics.diagnose(function, fault_sample, fault_magnitude,
                                 model)
