#include "kernels/arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qova_kernels_array_api
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

namespace qova {
namespace kernels {

namespace {

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// The value of item i of a one-dimensional integer array, whatever its width
// and strides; false when it does not fit an Index.
template <typename Item>
bool read_items(PyArrayObject* array, Index* out) {
    const npy_intp count = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* base = PyArray_BYTES(array);
    for (npy_intp i = 0; i < count; ++i) {
        Item value;
        std::memcpy(&value, base + i * stride, sizeof(Item));
        if (static_cast<std::uintmax_t>(value) > static_cast<std::uintmax_t>(PY_SSIZE_T_MAX) &&
            value > 0) {
            return false;
        }
        out[i] = static_cast<Index>(value);
    }
    return true;
}

bool read_integers(PyArrayObject* array, Index* out) {
    switch (PyArray_TYPE(array)) {
        case NPY_BYTE: return read_items<npy_byte>(array, out);
        case NPY_UBYTE: return read_items<npy_ubyte>(array, out);
        case NPY_SHORT: return read_items<npy_short>(array, out);
        case NPY_USHORT: return read_items<npy_ushort>(array, out);
        case NPY_INT: return read_items<npy_int>(array, out);
        case NPY_UINT: return read_items<npy_uint>(array, out);
        case NPY_LONG: return read_items<npy_long>(array, out);
        case NPY_ULONG: return read_items<npy_ulong>(array, out);
        case NPY_LONGLONG: return read_items<npy_longlong>(array, out);
        case NPY_ULONGLONG: return read_items<npy_ulonglong>(array, out);
        default: return false;
    }
}

}  // namespace

bool import_numpy() { return _import_array() >= 0; }

int array_ndim(BorrowedRef object) {
    return PyArray_Check(object.get()) ? PyArray_NDIM(as_array(object.get())) : -1;
}

bool Float64View::assign(BorrowedRef object) {
    if (!PyArray_Check(object.get())) {
        return false;
    }
    PyArrayObject* array = as_array(object.get());  // borrowed
    if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array) ||
        PyArray_NDIM(array) > 2) {
        return false;
    }
    ndim_ = PyArray_NDIM(array);
    for (int axis = 0; axis < ndim_; ++axis) {
        dims_[axis] = PyArray_DIM(array, axis);
    }
    if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) {
        data_ = static_cast<const double*>(PyArray_DATA(array));
        return true;
    }
    copy_ = OwnedRef::consume(PyArray_NewCopy(array, NPY_CORDER));
    data_ = static_cast<const double*>(PyArray_DATA(as_array(copy_.get())));
    return true;
}

std::string Float64View::shape() const {
    std::string text = "(";
    for (int axis = 0; axis < ndim_; ++axis) {
        text += std::to_string(static_cast<long long>(dims_[axis]));
        text += ndim_ == 1 ? "," : (axis + 1 < ndim_ ? ", " : "");
    }
    return text + ")";
}

bool Combination::assign(BorrowedRef object, Index n) {
    if (!PyArray_Check(object.get())) {
        return false;
    }
    PyArrayObject* array = as_array(object.get());  // borrowed
    if (!PyTypeNum_ISINTEGER(PyArray_TYPE(array)) || !PyArray_ISNOTSWAPPED(array)) {
        return false;
    }
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError,
                     "combination must be a 1-d array of column indices, not of %d dimensions",
                     PyArray_NDIM(array));
        throw PyErrOccurred();
    }
    size_ = PyArray_DIM(array, 0);
    if (size_ > kInline) {
        heap_.resize(static_cast<std::size_t>(size_));
        data_ = heap_.data();
    }
    if (!read_integers(array, data_)) {
        return false;
    }
    for (Index p = 0; p < size_; ++p) {
        Index& index = data_[p];
        if (index < -n || index >= n) {
            PyErr_Format(PyExc_IndexError,
                         "combination holds the index %zd, out of bounds for %zd variables",
                         static_cast<Py_ssize_t>(index), static_cast<Py_ssize_t>(n));
            throw PyErrOccurred();
        }
        if (index < 0) {
            index += n;
        }
    }
    return true;
}

OwnedRef new_vector(Index n, double*& data) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    OwnedRef vector = OwnedRef::consume(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    data = static_cast<double*>(PyArray_DATA(as_array(vector.get())));
    return vector;
}

}  // namespace kernels
}  // namespace qova
