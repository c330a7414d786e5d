#include "module/binder.hpp"

#include "runtime/constants.hpp"

namespace qova {

namespace {

constexpr const char* kFunctionName = "QOVA_RB";

[[noreturn]] void raise_wrong_count(Py_ssize_t given) {
    raise_error(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                kFunctionName, "exactly", static_cast<Py_ssize_t>(kParameterCount), "s", given);
}

[[noreturn]] void raise_for_key(const char* format, BorrowedRef key) {
    raise_error(PyExc_TypeError, format, kFunctionName, key.get());
}

std::array<BorrowedRef, kParameterCount> parameter_names() {
    return {constants.str_fault_sample, constants.str_fault_magnitude, constants.str_model};
}

// Position of the parameter named `key`, or -1.
int parameter_position(BorrowedRef key) {
    const auto names = parameter_names();
    for (int position = 0; position < kParameterCount; ++position) {
        PyObject* name = names[static_cast<std::size_t>(position)].get();
        if (key.get() == name) {
            return position;
        }
        const int order = PyUnicode_Compare(key.get(), name);
        if (order == -1 && PyErr_Occurred()) {
            throw PyErrOccurred();
        }
        if (order == 0) {
            return position;
        }
    }
    return -1;
}

}  // namespace

BoundArguments bind_arguments(BorrowedRef args, BorrowedRef kwargs) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args.get());
    BoundArguments bound;
    if (!kwargs) {
        if (positional != kParameterCount) {
            raise_wrong_count(positional);
        }
        for (int i = 0; i < kParameterCount; ++i) {
            bound[static_cast<std::size_t>(i)] = OwnedRef::share(PyTuple_GET_ITEM(args.get(), i));
        }
        return bound;
    }
    if (positional > kParameterCount) {
        raise_wrong_count(positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        bound[static_cast<std::size_t>(i)] = OwnedRef::share(PyTuple_GET_ITEM(args.get(), i));
    }
    const auto names = parameter_names();
    Py_ssize_t unused_keywords = PyDict_Size(kwargs.get());
    for (Py_ssize_t i = positional; i < kParameterCount; ++i) {
        PyObject* value = PyDict_GetItemWithError(kwargs.get(), names[static_cast<std::size_t>(i)].get());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                throw PyErrOccurred();
            }
            raise_wrong_count(i);
        }
        bound[static_cast<std::size_t>(i)] = OwnedRef::share(value);
        --unused_keywords;
    }
    if (unused_keywords > 0) {
        // Every parameter is bound; the first key that is not one of those
        // given by keyword decides the message.
        Py_ssize_t cursor = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs.get(), &cursor, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise_error(PyExc_TypeError, "%.200s() keywords must be strings", kFunctionName);
            }
            const int position = parameter_position(key);
            if (position >= positional) {
                continue;
            }
            if (position >= 0) {
                raise_for_key("%s() got multiple values for keyword argument '%U'", key);
            }
            raise_for_key("%s() got an unexpected keyword argument '%U'", key);
        }
    }
    return bound;
}

}  // namespace qova
