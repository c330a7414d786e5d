"""The module's room: QOVA_RB bound to the linear test model for the whole
process, and the namespace put back after every test.

QOVA_RB imports its model functions once per process, when it is first
imported, so this room runs in a pytest process of its own; the package's
room (tests/package) runs in another.
"""
import builtins
import contextlib
import os
import sys

import pytest

_SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "support")
if _SUPPORT not in sys.path:
    sys.path.insert(0, _SUPPORT)

from harness import LINEAR_MODEL_DIR, MODULE_NAMES, MODULE_ROOM, rebound  # noqa: E402

# The module imports its model functions when it is loaded, so the linear
# model must be importable before any test module imports QOVA_RB.
if LINEAR_MODEL_DIR not in sys.path:
    sys.path.insert(0, LINEAR_MODEL_DIR)

import QOVA_RB  # noqa: E402

from linear_model import faulty_batch, train_linear_model  # noqa: E402

# Model folders hold importable modules, not tests.
collect_ignore = ["models"]


def pytest_collection_finish(session):
    """Refuse a session that also collected tests of another room: they would
    run against the linear model bound here."""
    strangers = sorted(set(
        os.path.relpath(str(item.fspath), os.path.dirname(os.path.dirname(MODULE_ROOM)))
        for item in session.items
        if not os.path.abspath(str(item.fspath)).startswith(MODULE_ROOM + os.sep)))
    if strangers:
        raise pytest.UsageError(
            "tests/module binds QOVA_RB to the linear test model for the whole "
            "process; run other rooms in a pytest process of their own "
            "(bash tools/test.sh does): %s" % ", ".join(strangers[:3]))


@pytest.fixture(autouse=True)
def _module_namespace_restored():
    """Undo any rebinding a failing test left behind, so failures do not cascade."""
    namespace = vars(QOVA_RB)
    saved = {name: namespace[name] for name in MODULE_NAMES + ("QOVA_RB", "__test__")}
    saved_builtins = {name: getattr(builtins, name) for name in ("range", "round")}
    yield
    for name, value in saved.items():
        namespace[name] = value
    for name, value in saved_builtins.items():
        setattr(builtins, name, value)


@pytest.fixture
def rebind():
    """rebind(**names) or rebind(target, **names): applied now, undone at teardown."""
    with contextlib.ExitStack() as stack:
        def apply(target=QOVA_RB, **names):
            stack.enter_context(rebound(target, **names))
        yield apply


@pytest.fixture
def linear_model():
    return train_linear_model(4, seed=7)


@pytest.fixture
def make_model():
    return train_linear_model


@pytest.fixture
def make_batch():
    return faulty_batch
