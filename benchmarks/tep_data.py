"""Where the benchmarks find the Tennessee Eastman files: ``$QOVA_TEP_DIR``,
else ``shared/data/tep`` beside the repository (or beside the folder of
work trees it is in)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def default_data():
    """The folder of ``d00.dat`` and the test files."""
    if os.environ.get("QOVA_TEP_DIR"):
        return os.environ["QOVA_TEP_DIR"]
    for up in (2, 3):
        folder = os.path.normpath(os.path.join(
            HERE, *([os.pardir] * up + ["shared", "data", "tep"])))
        if os.path.isdir(folder):
            return folder
    return os.path.normpath(os.path.join(HERE, os.pardir, os.pardir,
                                         "shared", "data", "tep"))


# The PCA model the search figures are measured on: range scaling, the
# variance rule (31 of 52 components on d00.dat) and the theoretical limit,
# the reference model's settings before its defaults were chosen for
# monitoring. Its residual is narrow, so every fault's search ends; the
# default model's eleven components leave wide faults to a bound.
SEARCH_PCA = dict(criterion="variance", scaling="range", limits="theory")
