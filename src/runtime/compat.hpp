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
OwnedRef function_code(int argcount, BorrowedRef varnames, const char* file_name,
                       const char* function_name, int first_line);

}  // namespace compat
}  // namespace qova

#endif  // QOVA_RUNTIME_COMPAT_HPP
