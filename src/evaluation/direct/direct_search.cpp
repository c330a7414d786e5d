#include "evaluation/direct/direct_search.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "evaluation/body/source_lines.hpp"
#include "evaluation/direct/numpy_interface.hpp"
#include "model/model_functions.hpp"

namespace qova {
namespace evaluation {

namespace {

// NumPy's default integer type, the element type of np.array of Python ints.
#ifdef NPY_DEFAULT_INT
#define QOVA_DEFAULT_INT NPY_DEFAULT_INT
#else
#define QOVA_DEFAULT_INT NPY_LONG
#endif

// Beyond this many variables the search could never finish anyway; the
// interpreted search then reports whatever the interpreter reports.
constexpr Py_ssize_t kMaxDirectVariables = 1 << 16;

// The layout of an array, to tell whether code that held it changed it.
struct Layout {
    char* data = nullptr;
    int ndim = 0;
    npy_intp dims[2] = {0, 0};
    npy_intp strides[2] = {0, 0};
    PyArray_Descr* descr = nullptr;
    int flags = 0;

    static Layout of(PyArrayObject* array) {
        Layout layout;
        layout.data = PyArray_BYTES(array);
        layout.ndim = PyArray_NDIM(array);
        for (int axis = 0; axis < layout.ndim && axis < 2; ++axis) {
            layout.dims[axis] = PyArray_DIM(array, axis);
            layout.strides[axis] = PyArray_STRIDE(array, axis);
        }
        layout.descr = PyArray_DESCR(array);
        layout.flags = PyArray_FLAGS(array);
        return layout;
    }
    bool operator==(const Layout& other) const {
        return data == other.data && ndim == other.ndim && dims[0] == other.dims[0] &&
               dims[1] == other.dims[1] && strides[0] == other.strides[0] &&
               strides[1] == other.strides[1] && descr == other.descr && flags == other.flags;
    }
};

// mdata[sample_id, :] for every call: a view of the row, reused only while
// nobody else holds it and it is as it was made, so that a model function
// that keeps its row or changes it sees what a fresh view would show.
class RowViews {
public:
    RowViews(BorrowedRef mdata, npy_intp sample)
        : mdata_(mdata), sample_(sample), mdata_layout_(Layout::of(as_array(mdata.get()))) {}

    BorrowedRef next(BorrowedRef sample_id) {
        PyArrayObject* matrix = as_array(mdata_.get());
        if (!(Layout::of(matrix) == mdata_layout_)) {
            // The matrix itself was changed through a view's base: index it
            // as the interpreter would.
            view_ = matrix_row(mdata_, sample_id);
            reusable_ = false;
            return view_;
        }
        if (view_ && reusable_ && Py_REFCNT(view_.get()) == 1 &&
            Layout::of(as_array(view_.get())) == view_layout_) {
            return view_;
        }
        view_ = make_view(matrix);
        view_layout_ = Layout::of(as_array(view_.get()));
        reusable_ = true;
        return view_;
    }

private:
    OwnedRef make_view(PyArrayObject* matrix) const {
        PyArray_Descr* descr = PyArray_DESCR(matrix);
        Py_INCREF(descr);
        npy_intp dims[1] = {PyArray_DIM(matrix, 1)};
        npy_intp strides[1] = {PyArray_STRIDE(matrix, 1)};
        char* data = PyArray_BYTES(matrix) + sample_ * PyArray_STRIDE(matrix, 0);
        const int flags = PyArray_FLAGS(matrix) & NPY_ARRAY_WRITEABLE;
        OwnedRef view = OwnedRef::consume(PyArray_NewFromDescr(
            &PyArray_Type, descr, 1, dims, strides, data, flags, nullptr));  // steals descr
        Py_INCREF(mdata_.get());
        require_success(PyArray_SetBaseObject(as_array(view.get()), mdata_.get()));  // steals
        return view;
    }

    BorrowedRef mdata_;
    npy_intp sample_;
    Layout mdata_layout_;
    OwnedRef view_;
    Layout view_layout_;
    bool reusable_ = false;
};

using Combination = std::vector<npy_intp>;

// Lexicographic successor of an ascending combination of 0..n-1.
bool next_combination(Combination& combination, npy_intp n) {
    const npy_intp k = static_cast<npy_intp>(combination.size());
    npy_intp i = k - 1;
    while (i >= 0 && combination[static_cast<std::size_t>(i)] == n - k + i) {
        --i;
    }
    if (i < 0) {
        return false;
    }
    ++combination[static_cast<std::size_t>(i)];
    for (npy_intp j = i + 1; j < k; ++j) {
        combination[static_cast<std::size_t>(j)] = combination[static_cast<std::size_t>(j - 1)] + 1;
    }
    return true;
}

void write_indices(char* data, int itemsize, const Combination& combination) {
    for (std::size_t i = 0; i < combination.size(); ++i) {
        if (itemsize == 8) {
            const std::int64_t value = static_cast<std::int64_t>(combination[i]);
            std::memcpy(data + i * 8, &value, 8);
        } else {
            const std::int32_t value = static_cast<std::int32_t>(combination[i]);
            std::memcpy(data + i * 4, &value, 4);
        }
    }
}

void read_indices(const char* data, int itemsize, Combination& combination) {
    for (std::size_t i = 0; i < combination.size(); ++i) {
        if (itemsize == 8) {
            std::int64_t value;
            std::memcpy(&value, data + i * 8, 8);
            combination[i] = static_cast<npy_intp>(value);
        } else {
            std::int32_t value;
            std::memcpy(&value, data + i * 4, 4);
            combination[i] = static_cast<npy_intp>(value);
        }
    }
}

// A new 1-d array of the default integer type holding `combination`.
OwnedRef new_index_array(const Combination& combination) {
    npy_intp dims[1] = {static_cast<npy_intp>(combination.size())};
    OwnedRef array = OwnedRef::consume(PyArray_SimpleNew(1, dims, QOVA_DEFAULT_INT));
    PyArrayObject* raw = as_array(array.get());
    write_indices(PyArray_BYTES(raw), static_cast<int>(PyArray_ITEMSIZE(raw)), combination);
    return array;
}

// The combination handed to the model function. In the interpreted search it
// is a row of the array of all combinations: whatever the model writes into
// it, during its call or later through a reference it kept, is what the best
// combination of the size then holds. Here one array is reused while nobody
// keeps it; a kept one stays alive, with its position, until the size is done.
class CombinationArrays {
public:
    // The array for the next call, holding `combination`.
    BorrowedRef next(const Combination& combination) {
        if (!current_) {
            current_ = new_index_array(combination);
            layout_ = Layout::of(as_array(current_.get()));
            itemsize_ = static_cast<int>(PyArray_ITEMSIZE(as_array(current_.get())));
        } else {
            write_indices(layout_.data, itemsize_, combination);
        }
        written_ = combination;
        return current_;
    }

    // After the call of `position` (with every other reference of this
    // module to the array released): the combination as the array now holds
    // it, and the array kept aside when the model holds on to it.
    const Combination& settle(Py_ssize_t position) {
        PyArrayObject* array = as_array(current_.get());
        after_call_ = written_;
        // Read back only while the array still owns the memory written.
        if (PyArray_BYTES(array) == layout_.data) {
            read_indices(layout_.data, itemsize_, after_call_);
        }
        if (Py_REFCNT(current_.get()) > 1) {
            kept_.push_back(Kept{position, std::move(current_), layout_.data});
        } else if (!(Layout::of(array) == layout_)) {
            current_.reset();
        }
        return after_call_;
    }

    // The best combination as the array of all combinations would hold it
    // now: a view of the kept array's memory, or a new array.
    OwnedRef best(Py_ssize_t position, const Combination& after_its_call) const {
        for (const Kept& kept : kept_) {
            if (kept.position != position) {
                continue;
            }
            PyArrayObject* array = as_array(kept.array.get());
            if (PyArray_BYTES(array) != kept.data) {
                break;
            }
            PyArray_Descr* descr = PyArray_DescrFromType(QOVA_DEFAULT_INT);
            if (descr == nullptr) {
                throw PyErrOccurred();
            }
            npy_intp dims[1] = {static_cast<npy_intp>(after_its_call.size())};
            OwnedRef view = OwnedRef::consume(PyArray_NewFromDescr(
                &PyArray_Type, descr, 1, dims, nullptr, kept.data, NPY_ARRAY_CARRAY, nullptr));
            Py_INCREF(kept.array.get());
            require_success(PyArray_SetBaseObject(as_array(view.get()), kept.array.get()));
            return view;
        }
        return new_index_array(after_its_call);
    }

private:
    struct Kept {
        Py_ssize_t position;
        OwnedRef array;
        char* data;
    };
    OwnedRef current_;
    Layout layout_;
    int itemsize_ = 0;
    Combination written_;
    Combination after_call_;
    std::vector<Kept> kept_;
};

// The index as `cur_rbindex[vc_id] = value` stores it in a float64 vector.
class Float64Cell {
public:
    double convert(BorrowedRef value) {
        PyObject* object = value.get();
        if (PyFloat_CheckExact(object)) {
            return PyFloat_AS_DOUBLE(object);
        }
        if (Py_TYPE(object) == &PyDoubleArrType_Type) {
            return PyArrayScalar_VAL(object, Double);
        }
        // Anything else goes through NumPy's own item assignment, with its
        // conversions and errors.
        if (!cell_) {
            npy_intp dims[1] = {1};
            cell_ = OwnedRef::consume(PyArray_ZEROS(1, dims, NPY_DOUBLE, 0));
        }
        set_item(cell_, constants.int_0, value);
        return *reinterpret_cast<double*>(PyArray_DATA(as_array(cell_.get())));
    }

private:
    OwnedRef cell_;
};

// np.min and np.argmin over the indices as they arrive: the first NaN wins
// outright, otherwise the first position of the smallest value.
class RunningMinimum {
public:
    // True when `value` at `position` becomes the new best.
    bool offer(double value, Py_ssize_t position) {
        if (position_ < 0 || (!is_nan_ && (std::isnan(value) || value < value_))) {
            value_ = value;
            position_ = position;
            is_nan_ = std::isnan(value);
            return true;
        }
        return false;
    }
    double value() const { return value_; }
    Py_ssize_t position() const { return position_; }

private:
    double value_ = 0.0;
    Py_ssize_t position_ = -1;
    bool is_nan_ = false;
};

}  // namespace

bool search_size_directly(Body& body, const Inputs& inputs, BorrowedRef sample_id,
                          BorrowedRef vnum, SizeOutcome& outcome) {
    if (!numpy_interface_ready() || !PyArray_CheckExact(inputs.mdata.get())) {
        return false;
    }
    PyArrayObject* mdata = as_array(inputs.mdata.get());
    if (PyArray_NDIM(mdata) != 2) {
        return false;
    }
    const Py_ssize_t n = exact_index(inputs.n, 1, kMaxDirectVariables);
    const Py_ssize_t k = exact_index(vnum, 1, n < 1 ? 1 : n);
    const Py_ssize_t sample = exact_index(sample_id, 0, PyArray_DIM(mdata, 0) - 1);
    if (n < 1 || k < 1 || k > n || sample < 0) {
        return false;
    }

    body.at(kLineCombinations);
    OwnedRef itertools = body.global(constants.str_itertools);
    if (itertools.get() != real_itertools().get() ||
        !bound_to(body.globals(), constants.str_np, real_numpy())) {
        return false;
    }
    body.at(kLineCombinationArray);
    body.global(constants.str_np);
    body.at(kLineIndexVector);
    body.global(constants.str_np);
    body.at(kLineCombinationCount);

    RowViews rows(inputs.mdata, static_cast<npy_intp>(sample));
    CombinationArrays arrays;
    Float64Cell cell;
    RunningMinimum minimum;
    Combination combination(static_cast<std::size_t>(k));
    for (Py_ssize_t i = 0; i < k; ++i) {
        combination[static_cast<std::size_t>(i)] = static_cast<npy_intp>(i);
    }
    Combination best_combination;
    Py_ssize_t position = 0;
    do {
        body.at(kLineDerivative);
        double value;
        {
            OwnedRef derivative = model::find_derivative_function(body.globals());
            BorrowedRef row = rows.next(sample_id);
            BorrowedRef v_combination = arrays.next(combination);
            model::DerivativeResult result =
                model::call_derivative(derivative, inputs.parameters, row, v_combination);
            value = cell.convert(result[0]);
        }
        const Combination& after_call = arrays.settle(position);
        if (minimum.offer(value, position)) {
            best_combination = after_call;
        }
        body.at(kLineNextCombination);
        ++position;
    } while (next_combination(combination, static_cast<npy_intp>(n)));

    body.at(kLineBestIndex);
    body.global(constants.str_np);
    body.global(constants.str_np);
    PyArray_Descr* double_descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (double_descr == nullptr) {
        throw PyErrOccurred();
    }
    OwnedRef owned_descr = OwnedRef::consume(reinterpret_cast<PyObject*>(double_descr));
    double best = minimum.value();
    outcome.min_rbindex = OwnedRef::consume(PyArray_Scalar(&best, double_descr, nullptr));

    body.at(kLineBestCombination);
    outcome.cur_vc = arrays.best(minimum.position(), best_combination);
    return true;
}

}  // namespace evaluation
}  // namespace qova
