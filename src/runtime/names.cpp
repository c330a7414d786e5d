#include "runtime/names.hpp"

#include "runtime/constants.hpp"

namespace qova {

void raise_name_error(BorrowedRef name) {
    raise_error(PyExc_NameError, "name '%U' is not defined", name.get());
}

OwnedRef get_builtin(BorrowedRef name) {
    PyObject* value = PyObject_GetAttr(builtins_module().get(), name.get());
    if (value != nullptr) {
        return OwnedRef::consume(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw PyErrOccurred();
    }
    PyErr_Clear();
    raise_name_error(name);
}

OwnedRef get_module_global(BorrowedRef globals, BorrowedRef name) {
    PyObject* value = PyDict_GetItemWithError(globals.get(), name.get());
    if (value != nullptr) {
        return OwnedRef::share(value);
    }
    if (PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    return get_builtin(name);
}

}  // namespace qova
