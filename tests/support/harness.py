"""Shared helpers of both test rooms: paths, rebinding, comparisons, checks
of traceback entries, and the line marks of the reference body."""
import contextlib
import ctypes
import linecache
import math
import os
import re
import traceback

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(SUPPORT_DIR)
MODULE_ROOM = os.path.join(TESTS_DIR, "module")
LINEAR_MODEL_DIR = os.path.join(MODULE_ROOM, "models", "linear")
REFERENCE_FILE = os.path.join(SUPPORT_DIR, "reference_body.py")

SOURCE_FILE = "QOVA_RB.py"
FUNCTION_ENTRY = "QOVA_RB.QOVA_RB"
INIT_ENTRY = "init QOVA_RB"
DEFINITION_LINE = 8

# Module-level names that the function reads at every use.
MODULE_NAMES = ("np", "time", "QOVA_Fit", "itertools", "QOVA_Derivative")

_ABSENT = object()
# Given as the value of a name or an attribute: remove it instead.
DELETE = object()


@contextlib.contextmanager
def rebound(target, **names):
    """Rebind (or with DELETE remove) attributes of a module, then restore them."""
    namespace = vars(target)
    saved = [(name, namespace.get(name, _ABSENT)) for name in names]
    try:
        for name, value in names.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                setattr(target, name, value)
        yield
    finally:
        for name, value in saved:
            if value is _ABSENT:
                namespace.pop(name, None)
            else:
                setattr(target, name, value)


def same(a, b):
    """Equal bit for bit, NaN equal to NaN, and of the same type."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def assert_same_result(actual, expected):
    assert isinstance(actual, tuple) and len(actual) == 5, actual
    names = ("fdr", "far", "tc", "dr", "rod")
    for name, a, b in zip(names, actual, expected):
        assert same(a, b), "%s: %r (%s) != %r (%s)" % (
            name, a, type(a).__name__, b, type(b).__name__)


def _in_tests(entry):
    return os.path.abspath(entry.filename).startswith(TESTS_DIR + os.sep)


def assert_entry(excinfo, line, callee=None):
    """One QOVA_RB entry at `line`, after the test's frames, before the callee's."""
    entries = traceback.extract_tb(excinfo.tb)
    ours = [i for i, e in enumerate(entries) if e.filename == SOURCE_FILE]
    assert len(ours) == 1, entries
    position = ours[0]
    entry = entries[position]
    assert (entry.name, entry.lineno) == (FUNCTION_ENTRY, line), entries
    assert position >= 1 and all(_in_tests(e) for e in entries[:position]), entries
    if callee is not None:
        assert len(entries) > position + 1, entries
        assert os.path.basename(entries[position + 1].filename) == callee, entries
    return entries


def call_from_c(made=[]):
    """PyObject_Call, through which C code can pass a dict with any keys; made once."""
    if not made:
        prototype = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object,
                                      ctypes.py_object, ctypes.py_object)
        made.append(prototype(("PyObject_Call", ctypes.pythonapi)))
    return made[0]


def outcome_of(call):
    """("result", value), or ("error", type, message) of what `call` raised."""
    try:
        return ("result", call())
    except Exception as error:  # compared by type and message
        return ("error", type(error), str(error))


# A statement of the reference body ends in a comment holding its source line.
_LINE_MARK = re.compile(r"#\s*(\d+)\s*$")


def line_marks():
    """{line of reference_body.py: the source line marked on it}."""
    with open(REFERENCE_FILE) as source:
        return dict((number, int(mark.group(1)))
                    for number, mark in enumerate(
                        (_LINE_MARK.search(text) for text in source), start=1)
                    if mark)


def marked_lines():
    """Every source line the reference body marks, once."""
    return set(line_marks().values())


def reference_line(tb):
    """The source line of the reference body's statement that raised, or None."""
    frames = [entry for entry in traceback.extract_tb(tb)
              if os.path.abspath(entry.filename) == REFERENCE_FILE]
    if not frames:
        return None
    lineno = frames[-1].lineno
    # A statement may span lines; its number is marked on its last one.
    while True:
        mark = _LINE_MARK.search(linecache.getline(REFERENCE_FILE, lineno))
        if mark:
            return int(mark.group(1))
        lineno += 1
