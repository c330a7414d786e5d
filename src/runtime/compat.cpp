#include "runtime/compat.hpp"

#include "runtime/call.hpp"

namespace qova {
namespace compat {

OwnedRef function_code(int argcount, BorrowedRef varnames, const char* file_name,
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
    return call_object(replace, no_args, kwargs);
#endif
}

}  // namespace compat
}  // namespace qova
