"""Where work runs: this process, a kept process pool, or Dask.

A ``Backend`` runs one module-level task over a list of payloads and yields
each result with its index as it completes; it knows nothing of what the
tasks compute.  ``open_backend`` picks one from a front end's ``workers``,
``backend`` and ``client``; ``plan_chunks`` is the one rule that splits rows
into chunks.
"""
