"""The version of the qova package."""
__version__ = "0.1.0"
