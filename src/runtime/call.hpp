// Calls of other objects made by the function body.
#ifndef QOVA_RUNTIME_CALL_HPP
#define QOVA_RUNTIME_CALL_HPP

#include <array>
#include <cstddef>

#include "runtime/compat.hpp"
#include "runtime/py_ref.hpp"


namespace qova {

// Calls `callable` with a tuple of positional arguments and an optional
// dict of keyword arguments, through the interpreter's call protocol and
// recursion limit. A callee that returns no result without setting an
// exception is reported as SystemError "NULL result without error in
// PyObject_Call".
OwnedRef call_object(BorrowedRef callable, BorrowedRef args, BorrowedRef kwargs = BorrowedRef());

namespace detail {
// Checks a callee's raw result and takes it over.
OwnedRef finish_call(BorrowedRef callable, PyObject* result);
// Enters the interpreter's recursion guard for one call.
void enter_call();
}  // namespace detail

// The same with the positional arguments given one by one. Where the callee
// takes them from an array (vectorcall), no argument tuple is built; the
// result, errors and recursion accounting are those of call_object.
template <typename... Args>
OwnedRef call_with(BorrowedRef callable, const Args&... args) {
#if QOVA_HAVE_VECTORCALL
    vectorcallfunc vectorcall = QOVA_VECTORCALL_FUNCTION(callable.get());
    if (vectorcall != nullptr) {
        // Slot 0 is scratch space that the callee may use (ARGUMENTS_OFFSET).
        std::array<PyObject*, sizeof...(Args) + 1> stack = {{nullptr, BorrowedRef(args).get()...}};
        detail::enter_call();
        PyObject* result = vectorcall(callable.get(), stack.data() + 1,
                                      sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_LeaveRecursiveCall();
        return detail::finish_call(callable, result);
    }
#endif
    OwnedRef tuple = make_tuple(args...);
    return call_object(callable, tuple);
}

// Reads attribute `name` of `object`.
inline OwnedRef get_attr(BorrowedRef object, BorrowedRef name) {
    return OwnedRef::consume(PyObject_GetAttr(object.get(), name.get()));
}

// object[key]
inline OwnedRef get_item(BorrowedRef object, BorrowedRef key) {
    return OwnedRef::consume(PyObject_GetItem(object.get(), key.get()));
}

// object[key] = value
inline void set_item(BorrowedRef object, BorrowedRef key, BorrowedRef value) {
    require_success(PyObject_SetItem(object.get(), key.get(), value.get()));
}

// The truth value of `object`, as an `if` or `while` tests it.
inline bool is_true(BorrowedRef object) {
    const int truth = PyObject_IsTrue(object.get());
    require_success(truth);
    return truth == 1;
}

// The result of a rich comparison, taken whole.
inline OwnedRef compare(BorrowedRef left, BorrowedRef right, int op) {
    return OwnedRef::consume(PyObject_RichCompare(left.get(), right.get(), op));
}

// The truth of a comparison whose result is tested at once.
inline bool compare_true(BorrowedRef left, BorrowedRef right, int op) {
    OwnedRef result = compare(left, right, op);
    return is_true(result);
}

}  // namespace qova

#endif  // QOVA_RUNTIME_CALL_HPP
