"""Where work runs: this process, a kept process pool, or Dask."""
