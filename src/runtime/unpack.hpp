// Unpacking of one value into a fixed number of targets, with the messages
// the function reports when the count is wrong.
#ifndef QOVA_RUNTIME_UNPACK_HPP
#define QOVA_RUNTIME_UNPACK_HPP

#include <array>
#include <cstddef>

#include "runtime/py_ref.hpp"

namespace qova {

namespace detail {
[[noreturn]] void raise_too_few(Py_ssize_t found);
[[noreturn]] void raise_too_many(Py_ssize_t expected);
// Fetches the next item; a null owner means the iterator has ended.
OwnedRef next_item(BorrowedRef iterator);
}  // namespace detail

// Exactly `Targets` items of `value`, in order. An exact tuple or list is
// checked by length before any item is taken; anything else is iterated.
template <std::size_t Targets>
std::array<OwnedRef, Targets> unpack_sequence(BorrowedRef value) {
    constexpr Py_ssize_t expected = static_cast<Py_ssize_t>(Targets);
    std::array<OwnedRef, Targets> items;
    PyObject* object = value.get();
    if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(object);
        if (length > expected) {
            detail::raise_too_many(expected);
        }
        if (length < expected) {
            detail::raise_too_few(length);
        }
        for (Py_ssize_t i = 0; i < expected; ++i) {
            items[static_cast<std::size_t>(i)] =
                OwnedRef::share(PySequence_Fast_GET_ITEM(object, i));
        }
        return items;
    }
    OwnedRef iterator = OwnedRef::consume(PyObject_GetIter(object));
    for (Py_ssize_t i = 0; i < expected; ++i) {
        OwnedRef item = detail::next_item(iterator);
        if (!item) {
            detail::raise_too_few(i);
        }
        items[static_cast<std::size_t>(i)] = std::move(item);
    }
    if (detail::next_item(iterator)) {
        detail::raise_too_many(expected);
    }
    return items;
}

}  // namespace qova

#endif  // QOVA_RUNTIME_UNPACK_HPP
