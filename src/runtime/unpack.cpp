#include "runtime/unpack.hpp"

namespace qova {
namespace detail {

void raise_too_few(Py_ssize_t found) {
    raise_error(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                found == 1 ? "" : "s");
}

void raise_too_many(Py_ssize_t expected) {
    raise_error(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

OwnedRef next_item(BorrowedRef iterator) {
    // PyIter_Next already clears a StopIteration raised by the iterator, so
    // null with no exception set is the end, whichever way it ended.
    PyObject* item = PyIter_Next(iterator.get());
    if (item == nullptr && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    return OwnedRef::consume_or_null(item);
}

}  // namespace detail
}  // namespace qova
