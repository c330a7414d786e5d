// NumPy's C interface for the units that compute directly what the body
// would otherwise ask NumPy for through the interpreter. It is imported on
// first use; when that fails, every statement runs through the interpreter.
#ifndef QOVA_EVALUATION_DIRECT_NUMPY_INTERFACE_HPP
#define QOVA_EVALUATION_DIRECT_NUMPY_INTERFACE_HPP

#include <initializer_list>

#include "runtime/arrays.hpp"
#include "runtime/py_ref.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qova_numpy_array_api
#ifndef QOVA_NUMPY_INTERFACE_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace qova {
namespace evaluation {

// True when NumPy's C interface can be used.
bool numpy_interface_ready();

// The real `numpy` and `itertools` modules: a module-level name bound to
// anything else is served through the interpreter.
BorrowedRef real_numpy();
BorrowedRef real_itertools();

inline PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// True when the array's items are float64 in the machine's byte order and
// aligned: what the direct computations read and write in place.
inline bool native_float64(PyArrayObject* array) {
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
           PyArray_ISALIGNED(array);
}

// The items of row `row` of a two-dimensional float64 array.
inline Float64Items row_items(PyArrayObject* matrix, npy_intp row) {
    return Float64Items{PyArray_BYTES(matrix) + row * PyArray_STRIDE(matrix, 0),
                        PyArray_STRIDE(matrix, 1)};
}

// The value of an exact int in [low, high], or -1 when it is anything else.
Py_ssize_t exact_index(BorrowedRef object, Py_ssize_t low, Py_ssize_t high);

// True when `globals` binds `name` to `expected` itself (not via builtins).
bool bound_to(BorrowedRef globals, BorrowedRef name, BorrowedRef expected);

// True when NumPy's C interface can be used and `globals` binds `np` to the
// real NumPy: the condition of every statement computed directly.
bool bound_to_real_numpy(BorrowedRef globals);

// The functions a direct computation stands for.
enum class NumpyFunction { kSum, kMin, kArgmin, kArgmax, kAbs, kZeros, kArray };

// True when `np` is bound to the real NumPy and each of `functions` is still
// NumPy's own, as NumPy first had it: a direct computation stands only for
// the original; a replaced or removed one is looked up by the statement.
bool numpy_functions_original(BorrowedRef globals, std::initializer_list<NumpyFunction> functions);

// True when `itertools` is bound to the real module and its `combinations`
// is the original.
bool combinations_original(BorrowedRef globals);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_DIRECT_NUMPY_INTERFACE_HPP
