"""Warnings given at the user's line: the first caller outside this package.

A warning raised deep in a search (between two size passes, as a worker's
chunk comes back) is reached through front ends of differing depth, so no
fixed ``stacklevel`` names the user's call on every path.
"""
import os
import sys
import warnings

__all__ = ["warn"]

# the package folder: this file lies in one of its rooms
_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def warn(message, category=RuntimeWarning):
    """``warnings.warn(message, category)`` attributed to the innermost frame
    of the call stack whose code lies outside the package."""
    frame = sys._getframe(0)
    level = 1
    while frame is not None and \
            os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
