#include "evaluation/direct/direct_outcome.hpp"

#include <cmath>

#include "evaluation/body/source_lines.hpp"
#include "evaluation/direct/numpy_interface.hpp"
#include "runtime/arrays.hpp"

namespace qova {
namespace evaluation {

namespace {

// A two-dimensional float64 array in native byte order that the body can
// read element by element; null when `object` is anything else. Only once
// NumPy's C interface is known to be usable.
PyArrayObject* plain_matrix(BorrowedRef object) {
    if (!PyArray_CheckExact(object.get())) {
        return nullptr;
    }
    PyArrayObject* array = as_array(object.get());
    if (PyArray_NDIM(array) != 2 || !native_float64(array)) {
        return nullptr;
    }
    return array;
}

// NumPy's argmax of float64 values: the first maximum, or the first NaN.
template <typename Value>
npy_intp first_maximum(npy_intp count, Value value) {
    double best = value(0);
    npy_intp position = 0;
    if (std::isnan(best)) {
        return 0;
    }
    for (npy_intp i = 1; i < count; ++i) {
        const double candidate = value(i);
        if (!(candidate <= best)) {
            best = candidate;
            position = i;
            if (std::isnan(best)) {
                break;
            }
        }
    }
    return position;
}

// The column indices of a one-dimensional integer index array; false when
// its element type is not one read here.
bool index_items(PyArrayObject* index, IntegerItems& items) {
    switch (PyArray_TYPE(index)) {
        case NPY_INT:
        case NPY_LONG:
        case NPY_LONGLONG:
            items = IntegerItems{PyArray_BYTES(index), PyArray_STRIDE(index, 0),
                                 PyArray_ITEMSIZE(index), true};
            return true;
        default:
            return false;
    }
}

}  // namespace

bool mark_directly(const Body& body, const Inputs& inputs, BorrowedRef sample_id,
                   BorrowedRef cur_vc) {
    if (!bound_to_real_numpy(body.globals())) {
        return false;
    }
    PyArrayObject* isolated = plain_matrix(inputs.isolated);
    if (isolated == nullptr || !PyArray_ISWRITEABLE(isolated) ||
        !PyArray_CheckExact(cur_vc.get())) {
        return false;
    }
    PyArrayObject* columns = as_array(cur_vc.get());
    // The element type decides even when there is no element: an empty
    // float array is refused as an index by NumPy.
    IntegerItems items{};
    if (PyArray_NDIM(columns) != 1 || !PyArray_ISALIGNED(columns) ||
        !PyArray_ISNOTSWAPPED(columns) || PyArray_DIM(columns, 0) < 1 ||
        !index_items(columns, items)) {
        return false;
    }
    const npy_intp rows = PyArray_DIM(isolated, 0);
    const npy_intp n = PyArray_DIM(isolated, 1);
    const Py_ssize_t sample = exact_index(sample_id, 0, rows - 1);
    if (sample < 0) {
        return false;
    }
    // Every index is checked before the first is written: one out of range
    // fails the whole assignment, which the interpreter then reports.
    const npy_intp count = PyArray_DIM(columns, 0);
    for (npy_intp i = 0; i < count; ++i) {
        Py_ssize_t column = 0;
        if (!items.read(i, column) || !wrap_index(column, n)) {
            return false;
        }
    }
    char* row = PyArray_BYTES(isolated) + sample * PyArray_STRIDE(isolated, 0);
    for (npy_intp i = 0; i < count; ++i) {
        Py_ssize_t column = 0;
        items.read(i, column);
        wrap_index(column, n);  // a negative index counts from the end, as in NumPy
        *reinterpret_cast<double*>(row + column * PyArray_STRIDE(isolated, 1)) = 1.0;
    }
    return true;
}

Agreement compare_directly(const Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                           BorrowedRef sample_id) {
    if (!numpy_functions_original(body.globals(),
                                  {NumpyFunction::kArgmax, NumpyFunction::kAbs})) {
        return Agreement::kNotComputed;
    }
    PyArrayObject* isolated = plain_matrix(inputs.isolated);
    PyArrayObject* magnitude = plain_matrix(fault_magnitude);
    if (isolated == nullptr || magnitude == nullptr) {
        return Agreement::kNotComputed;
    }
    const npy_intp n = PyArray_DIM(isolated, 1);
    const npy_intp magnitude_columns = PyArray_DIM(magnitude, 1);
    const Py_ssize_t sample = exact_index(sample_id, 0, PyArray_DIM(isolated, 0) - 1);
    // An empty row has no argmax: NumPy's error is reported by the interpreter.
    if (sample < 0 || sample >= PyArray_DIM(magnitude, 0) || n < 1 || magnitude_columns < 1) {
        return Agreement::kNotComputed;
    }
    const Float64Items isolated_row = row_items(isolated, sample);
    const Float64Items magnitude_row = row_items(magnitude, sample);
    const npy_intp maxindex1 = first_maximum(n, [&](npy_intp j) { return isolated_row.at(j); });
    const npy_intp maxindex2 = first_maximum(
        magnitude_columns, [&](npy_intp j) { return std::fabs(magnitude_row.at(j)); });
    return maxindex1 == maxindex2 ? Agreement::kAgrees : Agreement::kDiffers;
}

}  // namespace evaluation
}  // namespace qova
