"""Folder of the two sibling model modules, ``QOVA_Fit`` and
``QOVA_Derivative``, that ``QOVA_RB`` imports when it is first imported.

Put this folder (``qova.siblings_path()``) first on ``sys.path`` before the
first ``import QOVA_RB``; both modules serve PCA and autoencoder models.
"""
