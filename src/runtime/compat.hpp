// Every difference between the interpreter versions this module builds for,
// in one place: the rest of the tree is written against these names only.
#ifndef QOVA_RUNTIME_COMPAT_HPP
#define QOVA_RUNTIME_COMPAT_HPP

#include "runtime/py_ref.hpp"

#include <frameobject.h>

// Vectorcall: public from 3.9, provisional under a private name in 3.8,
// absent before.
#if PY_VERSION_HEX >= 0x03090000
#define QOVA_HAVE_VECTORCALL 1
#define QOVA_VECTORCALL_FUNCTION PyVectorcall_Function
#elif PY_VERSION_HEX >= 0x03080000
#define QOVA_HAVE_VECTORCALL 1
#define QOVA_VECTORCALL_FUNCTION _PyVectorcall_Function
#else
#define QOVA_HAVE_VECTORCALL 0
#endif

namespace qova {
namespace compat {

// Gives a new frame the line it reports. Before 3.11 the line is a public
// field of the frame; later versions derive it from the code object's first
// line, which the caller has made the reporting line.
inline void set_frame_line(PyFrameObject* frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    static_cast<void>(frame);
    static_cast<void>(line);
#endif
}

// A code object of a function with `argcount` positional parameters named by
// `varnames`, defined on `first_line` of `file_name`, with no body: what
// introspection (inspect.signature, __code__) reads.
inline OwnedRef function_code(int argcount, BorrowedRef varnames, const char* file_name,
                              const char* function_name, int first_line) {
#if PY_VERSION_HEX < 0x03080000
    OwnedRef empty_bytes = OwnedRef::consume(PyBytes_FromStringAndSize(nullptr, 0));
    OwnedRef empty_tuple = OwnedRef::consume(PyTuple_New(0));
    OwnedRef file = OwnedRef::consume(PyUnicode_FromString(file_name));
    OwnedRef name = OwnedRef::consume(PyUnicode_FromString(function_name));
    return OwnedRef::consume(reinterpret_cast<PyObject*>(PyCode_New(
        argcount, 0, argcount, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(),
        empty_tuple.get(), empty_tuple.get(), varnames.get(), empty_tuple.get(), empty_tuple.get(),
        file.get(), name.get(), first_line, empty_bytes.get())));
#else
    // The constructor's signature differs between versions; `replace` does not.
    OwnedRef empty = OwnedRef::consume(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(file_name, function_name, first_line)));
    OwnedRef replace = OwnedRef::consume(PyObject_GetAttrString(empty.get(), "replace"));
    OwnedRef no_args = OwnedRef::consume(PyTuple_New(0));
    OwnedRef kwargs = OwnedRef::consume(PyDict_New());
    OwnedRef count = OwnedRef::consume(PyLong_FromLong(argcount));
    OwnedRef flags = OwnedRef::consume(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    require_success(PyDict_SetItemString(kwargs.get(), "co_argcount", count.get()));
    require_success(PyDict_SetItemString(kwargs.get(), "co_nlocals", count.get()));
    require_success(PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()));
    require_success(PyDict_SetItemString(kwargs.get(), "co_flags", flags.get()));
    return OwnedRef::consume(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
#endif
}

}  // namespace compat
}  // namespace qova

#endif  // QOVA_RUNTIME_COMPAT_HPP
