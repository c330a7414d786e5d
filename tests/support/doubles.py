"""Stand-ins for the model, its functions, the clock and the module's names.

Those that make one operation of the body fail are small and deterministic:
the failing operation is chosen by what the body hands it (a tuple or an int,
a float or an int array), never by counting calls, so a case keeps failing at
the same statement however the surrounding code is arranged.
"""
import operator
import types

import numpy as np

from harness import DELETE


def scripted_model(n, sigma, **extra):
    """A model whose range maps values in [-1, 1] onto themselves exactly;
    `extra` sets attributes, DELETE (also as sigma) removes one."""
    model = types.SimpleNamespace(
        v1=object(), v2=object(), w1=object(), w2=object(), sigma=sigma,
        maxdata=np.ones(n), mindata=-np.ones(n))
    extra["sigma"] = sigma
    for name, value in extra.items():
        if value is DELETE:
            delattr(model, name)
        else:
            setattr(model, name, value)
    return model


def zero_fit(x, v1, v2, w1, w2):
    """Reconstructs every sample as zero: the error is the sum of squares of the row."""
    return np.zeros(x.shape[0])


def identity_fit(x, v1, v2, w1, w2):
    """Reconstructs every sample exactly: the error is zero."""
    return x.copy()


def table_derivative(table, default):
    """A QOVA_Derivative whose index comes from a table keyed by the combination."""
    def QOVA_Derivative(v1, v2, w1, w2, x, combination):
        key = tuple(int(i) for i in combination)
        return table.get(key, default), None, None, None
    return QOVA_Derivative


class CallLog:
    """Records the calls of wrapped model functions, in order, across both."""

    def __init__(self):
        self.events = []

    def fit(self, function):
        def QOVA_Fit(*args, **kwargs):
            self.events.append(("fit", len(args), sorted(kwargs),
                                np.array(args[0]).tobytes()))
            return function(*args, **kwargs)
        return QOVA_Fit

    def derivative(self, function):
        def QOVA_Derivative(*args, **kwargs):
            self.events.append(("derivative", len(args), sorted(kwargs),
                                np.array(args[4]).tobytes(),
                                tuple(int(i) for i in args[5])))
            return function(*args, **kwargs)
        return QOVA_Derivative

    def combinations(self):
        return [event[4] for event in self.events if event[0] == "derivative"]

    def count(self, kind):
        return sum(1 for event in self.events if event[0] == kind)


class Clock(object):
    """Stands in for the time module. time() returns the scripted seconds in
    turn, the last one again and again; given `later`, every reading after
    the first calls it instead."""

    def __init__(self, *seconds, **options):
        self.seconds = list(seconds) or [1000.0]
        self.later = options.pop("later", None)
        assert not options, options
        self.readings = 0

    def reset(self):
        self.readings = 0

    def time(self):
        self.readings += 1
        if self.readings > 1 and self.later is not None:
            return self.later()
        return self.seconds[min(self.readings, len(self.seconds)) - 1]


def steady_clock():
    """A clock whose every reading is the same, so tc is 0 for both sides."""
    return Clock(1000.0)


class Planted(Exception):
    """An error raised on purpose; its identity shows it passed unchanged."""


class RaiseOnRead(object):
    """Marks an attribute of a Stand-in whose read itself raises a new
    `kind(*args)`."""

    def __init__(self, kind, *args):
        self.kind = kind
        self.args = args


def raiser(kind, *args):
    """A callable that raises a new `kind(*args)` whatever it is given.

    A new exception every time: re-raising one instance would chain every
    earlier traceback onto it, which looks like a leak of the caller's.
    """
    def fail(*ignored, **also_ignored):
        raise kind(*args)
    return fail


class StandIn(object):
    """A module look-alike: the attributes given replace the module's own.

    It is not the module itself, so the body has to reach every function
    through it.
    """

    def __init__(self, module, **overrides):
        object.__setattr__(self, "_module", module)
        object.__setattr__(self, "_overrides", overrides)

    def __getattr__(self, name):
        overrides = object.__getattribute__(self, "_overrides")
        if name in overrides:
            value = overrides[name]
            if isinstance(value, RaiseOnRead):
                raise value.kind(*value.args)
            return value
        return getattr(object.__getattribute__(self, "_module"), name)


class Shaped(object):
    """A fault_sample that is not an array: a `shape` of our choosing, and, given
    `data`, arithmetic that hands `2 * sample` on to the real array."""

    def __init__(self, shape, data=None):
        self.shape = shape
        self.data = data

    def __rmul__(self, other):
        if self.data is None:
            return NotImplemented
        return other * self.data

    def __repr__(self):
        return "Shaped(%r)" % (self.shape,)


class GeneratedShape(object):
    """A fault_sample whose every read of `shape` makes a new generator: of
    `sizes`, then raising a new `kind(message)` if a kind is given."""

    def __init__(self, sizes, kind=None, message=""):
        self.sizes = sizes
        self.kind = kind
        self.message = message

    @property
    def shape(self):
        def generate():
            for size in self.sizes:
                yield size
            if self.kind is not None:
                raise self.kind(self.message)
        return generate()


class Dimension(object):
    """A dimension that converts to an index until it is armed."""

    def __init__(self, value):
        self.value = value
        self.armed = False

    def reset(self):
        self.armed = False

    def __index__(self):
        if self.armed:
            raise Planted("dimension disarmed")
        return self.value


def arming_numpy(dimension):
    """np whose zeros(m), the error vector, arms `dimension`: from then on the
    dimension no longer converts, so the next use of m fails."""
    def zeros(shape):
        if isinstance(shape, tuple):
            return np.zeros(tuple(operator.index(size) for size in shape))
        result = np.zeros(operator.index(shape))
        dimension.armed = True
        return result

    def tile(array, repetitions):
        return np.tile(array, tuple(operator.index(r) for r in repetitions))

    return StandIn(np, zeros=zeros, tile=tile)


class Incomparable(object):
    """An index whose comparisons raise; it still converts for NumPy."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def _refuse(self, other):
        raise Planted("cannot compare")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __hash__ = object.__hash__


class Opaque(object):
    """A reading of the clock that multiplies but cannot be subtracted."""

    def __mul__(self, other):
        return self

    __rmul__ = __mul__


class NoFloatSubtraction(np.ndarray):
    """An array that refuses to subtract a float array from itself, and only that."""

    def __sub__(self, other):
        if getattr(other, "dtype", None) is not None and other.dtype.kind == "f":
            raise Planted("no float subtraction")
        return np.ndarray.__sub__(self, other)


class Combinations(object):
    """What np.array could return for the combinations: a shape, and an
    iteration that raises."""

    shape = (3, 1)

    def __iter__(self):
        raise Planted("combinations cannot be iterated")


class FailingIterable(object):
    """Yields its items, then raises a new `kind(message)`; an iterable, not a tuple."""

    def __init__(self, kind=Planted, message="iteration", *items):
        self.kind = kind
        self.message = message
        self.items = items

    def __iter__(self):
        for item in self.items:
            yield item
        raise self.kind(self.message)


class UndoubledLimit(float):
    """A control limit that compares like a float but cannot be doubled."""

    def __mul__(self, other):
        raise Planted("doubled")
