"""Reference models: their model functions, control limits, estimators and model files."""
