"""Process data: the file readers, simulation and fault injection, batch checks."""
