"""The qova command line."""
