"""Process data: the file readers, simulation and fault injection, batch
checks, and the names of a batch's variables (``qova.data.names``: the
Tennessee Eastman process's own, ``TEP_NAMES``, and ``read_names``)."""
