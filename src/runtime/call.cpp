#include "runtime/call.hpp"

namespace qova {

namespace {

// A callee that returned a value but left an exception set broke the call
// protocol; the value is dropped and the exception becomes the cause of a
// SystemError, as the interpreter reports it for its own calls.
[[noreturn]] void raise_result_with_error(BorrowedRef callable) {
    SavedError cause;
    cause.normalize();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set",
                 callable.get());
    SavedError error;
    error.normalize();
    if (error.value() && cause.value()) {
        Py_INCREF(cause.value().get());
        PyException_SetContext(error.value().get(), cause.value().get());  // steals
        Py_INCREF(cause.value().get());
        PyException_SetCause(error.value().get(), cause.value().get());  // steals
    }
    error.restore();
    throw PyErrOccurred();
}

}  // namespace

namespace detail {

void enter_call() {
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        throw PyErrOccurred();
    }
}

OwnedRef finish_call(BorrowedRef callable, PyObject* result) {
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            raise_error(PyExc_SystemError, "NULL result without error in PyObject_Call");
        }
        throw PyErrOccurred();
    }
    OwnedRef owned = OwnedRef::consume(result);
    if (PyErr_Occurred()) {
        owned.reset();
        raise_result_with_error(callable);
    }
    return owned;
}

}  // namespace detail

OwnedRef call_object(BorrowedRef callable, BorrowedRef args, BorrowedRef kwargs) {
    ternaryfunc call = Py_TYPE(callable.get())->tp_call;
    if (call == nullptr) {
        // The interpreter's own "object is not callable" TypeError.
        return OwnedRef::consume(PyObject_Call(callable.get(), args.get(), kwargs.get()));
    }
    detail::enter_call();
    PyObject* result = call(callable.get(), args.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    return detail::finish_call(callable, result);
}

}  // namespace qova
