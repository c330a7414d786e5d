#define QOVA_NUMPY_INTERFACE_OWNER
#include "evaluation/direct/numpy_interface.hpp"

#include "runtime/constants.hpp"

namespace qova {
namespace evaluation {

namespace {

struct NumpyInterface {
    bool tried = false;
    bool ready = false;
    ImmortalRef numpy_module;
    ImmortalRef itertools_module;
};
NumpyInterface state;

}  // namespace

bool numpy_interface_ready() {
    if (!state.tried) {
        state.tried = true;
        if (_import_array() < 0) {
            PyErr_Clear();
            return false;
        }
        state.numpy_module.keep(OwnedRef::consume_or_null(PyImport_ImportModule("numpy")));
        state.itertools_module.keep(OwnedRef::consume_or_null(PyImport_ImportModule("itertools")));
        if (!state.numpy_module || !state.itertools_module) {
            PyErr_Clear();
            return false;
        }
        state.ready = true;
    }
    return state.ready;
}

BorrowedRef real_numpy() { return state.numpy_module; }
BorrowedRef real_itertools() { return state.itertools_module; }

Py_ssize_t exact_index(BorrowedRef object, Py_ssize_t low, Py_ssize_t high) {
    if (!PyLong_CheckExact(object.get())) {
        return -1;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object.get(), &overflow);
    if (overflow != 0 || value < low || value > high) {
        return -1;
    }
    return static_cast<Py_ssize_t>(value);
}

bool bound_to(BorrowedRef globals, BorrowedRef name, BorrowedRef expected) {
    PyObject* value = PyDict_GetItemWithError(globals.get(), name.get());  // borrowed
    if (value == nullptr && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    return value != nullptr && value == expected.get();
}

bool bound_to_real_numpy(BorrowedRef globals) {
    return numpy_interface_ready() && bound_to(globals, constants.str_np, real_numpy());
}

}  // namespace evaluation
}  // namespace qova
