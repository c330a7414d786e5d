"""Build of the distribution ``qova-rb``.

The metadata lives here rather than in ``pyproject.toml`` because the
setuptools releases that still run on CPython 3.6 do not read a
``[project]`` table.
"""
import glob
import io
import os
import shutil
import sys

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def units(*folders):
    """The C++ units of the given folders of the native tree, in a stable order."""
    found = []
    for folder in folders:
        found += glob.glob(os.path.join("src", folder, "*.cpp"))
    return sorted(path.replace(os.sep, "/") for path in found)


# The engine is built into two extensions: the module QOVA_RB, and the
# package's private front end, which shares everything but the module's
# own initialisation.
ENGINE_UNITS = units("evaluation", "model")
MODULE_UNITS = units("module")
MODULE_INIT = "src/module/module_init.cpp"


def extension(name, sources):
    return Extension(
        name,
        sources=sources,
        include_dirs=["src", numpy_include()],
        language="c++",
        extra_compile_args=compile_args(),
    )


def compile_args():
    if sys.platform == "win32":
        return ["/std:c++17", "/EHsc", "/W3"]
    # No fused multiply-add: residuals and their squares must round exactly
    # as NumPy's elementwise operations round them.
    return ["-std=c++17", "-Wall", "-Wextra", "-Wno-missing-field-initializers",
            "-fvisibility=hidden", "-ffp-contract=off"]


def numpy_include():
    """NumPy's C headers, from the build environment."""
    import numpy

    return numpy.get_include()


class build_py_with_stub(build_py):
    """Install the type stub of the top-level native module beside it."""

    def run(self):
        super().run()
        stub = os.path.join(HERE, "python", "QOVA_RB.pyi")
        self.mkpath(self.build_lib)
        shutil.copyfile(stub, os.path.join(self.build_lib, "QOVA_RB.pyi"))


setup(
    name="qova-rb",
    version="0.1.0",
    description=("Fault detection and isolation indicators of a trained "
                 "reconstruction model of a multivariate process"),
    long_description=io.open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
    if os.path.exists(os.path.join(HERE, "README.md")) else "",
    long_description_content_type="text/markdown",
    python_requires=">=3.6",
    install_requires=["numpy"],
    extras_require={
        "plot": ["matplotlib"],
        "distributed": ["dask", "distributed"],
        "test": ["pytest", "hypothesis"],
    },
    package_dir={"": "python"},
    packages=["qova", "qova.siblings"],
    package_data={"qova": ["_native.pyi"]},
    ext_modules=[
        extension("QOVA_RB", MODULE_UNITS + ENGINE_UNITS),
        extension("qova._native",
                  [u for u in MODULE_UNITS if u != MODULE_INIT]
                  + ENGINE_UNITS + units("diagnostics")),
        extension("qova._kernels", units("kernels")),
    ],
    entry_points={"console_scripts": ["qova = qova.cli:main"]},
    cmdclass={"build_py": build_py_with_stub},
    zip_safe=False,
)
