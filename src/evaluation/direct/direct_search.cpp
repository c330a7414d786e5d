#include "evaluation/direct/direct_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "evaluation/body/source_lines.hpp"
#include "evaluation/direct/numpy_interface.hpp"
#include "model/model_functions.hpp"
#include "runtime/arrays.hpp"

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
    // The same as `of(array) == *this`, read in place.
    bool matches(PyArrayObject* array) const {
        if (PyArray_BYTES(array) != data || PyArray_NDIM(array) != ndim ||
            PyArray_DESCR(array) != descr || PyArray_FLAGS(array) != flags) {
            return false;
        }
        for (int axis = 0; axis < ndim && axis < 2; ++axis) {
            if (PyArray_DIM(array, axis) != dims[axis] ||
                PyArray_STRIDE(array, axis) != strides[axis]) {
                return false;
            }
        }
        return ndim <= 2;
    }
    bool operator==(const Layout& other) const {
        return data == other.data && ndim == other.ndim && dims[0] == other.dims[0] &&
               dims[1] == other.dims[1] && strides[0] == other.strides[0] &&
               strides[1] == other.strides[1] && descr == other.descr && flags == other.flags;
    }
};

// True when nothing but `view` itself could tell a new view with `layout`
// from it: only this module holds it, nobody took a weak reference to it,
// and its layout is as it was made. Then handing it out again is the same
// as handing out a new one, as the statement does, only cheaper.
// Only for views made here, exact arrays, whose layout is known.
bool unobserved(const OwnedRef& view, const Layout& layout) {
    if (!view || Py_REFCNT(view.get()) != 1 || !layout.matches(as_array(view.get()))) {
        return false;
    }
    return reinterpret_cast<PyArrayObject_fields*>(view.get())->weakreflist == nullptr;
}

// mdata[sample_id, :] for every call: a new view of the row each time, as
// the statement makes one, so that what a model function keeps of one call
// is never the argument of the next.
class RowViews {
public:
    RowViews(BorrowedRef mdata, npy_intp sample)
        : mdata_(mdata), sample_(sample), mdata_layout_(Layout::of(as_array(mdata.get()))) {}

    BorrowedRef next(BorrowedRef sample_id) {
        PyArrayObject* matrix = as_array(mdata_.get());
        if (!mdata_layout_.matches(matrix)) {
            // The matrix itself was changed through a view's base: index it
            // as the interpreter would.
            view_ = matrix_row(mdata_, sample_id);
            view_layout_ = Layout();
            return view_;
        }
        if (!unobserved(view_, view_layout_)) {
            view_ = make_view(matrix);
            view_layout_ = Layout::of(as_array(view_.get()));
        }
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

// The combination a row written by write_indices now holds; every item of
// the default integer type fits an index.
void read_indices(const char* data, int itemsize, Combination& combination) {
    const IntegerItems items{data, itemsize, itemsize, true};
    for (std::size_t i = 0; i < combination.size(); ++i) {
        Py_ssize_t value = 0;
        items.read(static_cast<Py_ssize_t>(i), value);
        combination[i] = static_cast<npy_intp>(value);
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

// Combinations materialised a block at a time: bounded memory, while each
// block gives the model what the array of all combinations gives.
constexpr npy_intp kBlockRows = 256;

// A block of consecutive combinations, rows of a 2-d array of the default
// integer type, and the layout it was made with.
struct Block {
    OwnedRef array;
    Layout layout;
    npy_intp first = 0;  // position of its first row within the size
    npy_intp rows = 0;

    // Row `position` as the array now holds it, when it still has that row
    // where it was made; the layout is read afresh, since a model can reach
    // the block through its row's base and reshape or resize it.
    bool intact() const { return array && layout.matches(as_array(array.get())); }
    bool holds(npy_intp position) const {
        return position >= first && position < first + rows;
    }
    char* row_data(npy_intp position) const {
        return layout.data + (position - first) * layout.strides[0];
    }
};

// The combination handed to the model function. In the interpreted search it
// is a new view of a row of the array of all combinations for every call:
// whatever the model writes into it, during its call or later through a
// reference it kept, is what the best combination of the size then holds,
// and it cannot be resized, since it does not own its data. Here it is a new
// view of a row of the current block; the block holding the best
// combination so far is kept until the size is done.
class CombinationArrays {
public:
    // `first` is the first combination; `advance` turns a combination into
    // its successor, or returns false after the last.
    CombinationArrays(const Combination& first, bool (*advance)(Combination&, npy_intp), npy_intp n)
        : k_(static_cast<npy_intp>(first.size())), n_(n), advance_(advance), first_(first),
          upcoming_(first), more_(true), written_(first), after_call_(first) {}

    // A new view for the call of `position`, the next after the last one, or
    // null when every combination has been handed out.
    BorrowedRef next(npy_intp position) {
        if (!current_.array || !current_.holds(position)) {
            if (!more_) {
                return BorrowedRef();
            }
            new_block(position);
            intact_ = true;
        }
        // `intact_` was found by settle() after the last call's code had
        // run; nothing has run since.
        if (!intact_) {
            // The block was changed in place: the combination as made.
            stored_row(position - current_.first, written_);
            view_ = new_index_array(written_);
            view_block_ = nullptr;
            return view_;
        }
        char* data = current_.row_data(position);
        if (view_block_ == current_.array.get() && unobserved(view_, view_layout_)) {
            // The unobserved view of the last row now shows this one.
            reinterpret_cast<PyArrayObject_fields*>(view_.get())->data = data;
            view_layout_.data = data;
            return view_;
        }
        view_ = row_view(current_, data);
        view_block_ = current_.array.get();
        view_layout_ = Layout::of(as_array(view_.get()));
        return view_;
    }

    // After the call of `position`, once every code it set off has run: the
    // combination as its row now holds it, or as it was made when the
    // block itself was changed.
    const Combination& settle(npy_intp position) {
        intact_ = current_.intact();
        if (intact_) {
            read_indices(current_.row_data(position), itemsize_, after_call_);
        } else {
            stored_row(position - current_.first, after_call_);
        }
        return after_call_;
    }

    // The call of `position` now holds the best index: its block is kept.
    void keep_best(npy_intp position) {
        best_.array = OwnedRef::share(current_.array);
        best_.layout = current_.layout;
        best_.first = current_.first;
        best_.rows = current_.rows;
        best_position_ = position;
    }

    // The best combination as the array of all combinations would hold it
    // now: a view of its row, or a new array when its block was changed.
    OwnedRef best(const Combination& after_its_call) const {
        if (best_.intact() && best_.holds(best_position_)) {
            return row_view(best_, best_.row_data(best_position_));
        }
        return new_index_array(after_its_call);
    }

    // The array of all combinations, for statements run as written once
    // every combination was evaluated: the best one's row as it now is, the
    // others as they were made.
    OwnedRef all() const {
        std::vector<Combination> rows;
        Combination combination = first_;
        do {
            rows.push_back(combination);
        } while (advance_(combination, n_));
        npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), k_};
        OwnedRef array = OwnedRef::consume(PyArray_SimpleNew(2, dims, QOVA_DEFAULT_INT));
        PyArrayObject* raw = as_array(array.get());
        const int itemsize = static_cast<int>(PyArray_ITEMSIZE(raw));
        const bool best_intact = best_.intact() && best_.holds(best_position_);
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const npy_intp position = static_cast<npy_intp>(row);
            if (best_intact && position == best_position_) {
                read_indices(best_.row_data(position), itemsize_, rows[row]);
            }
            write_indices(PyArray_BYTES(raw) + position * PyArray_STRIDE(raw, 0), itemsize,
                          rows[row]);
        }
        return array;
    }

private:
    // The next block, its rows from `upcoming_` on, as the current one.
    void new_block(npy_intp first) {
        // One flat run of indices, row after row: copying a combination in
        // allocates nothing once the first block has been made.
        stored_.clear();
        stored_.reserve(static_cast<std::size_t>(kBlockRows * k_));
        npy_intp rows = 0;
        while (more_ && rows < kBlockRows) {
            stored_.insert(stored_.end(), upcoming_.begin(), upcoming_.end());
            ++rows;
            more_ = advance_(upcoming_, n_);
        }
        current_.array.reset();
        current_.first = first;
        current_.rows = rows;
        npy_intp dims[2] = {current_.rows, k_};
        current_.array = OwnedRef::consume(PyArray_SimpleNew(2, dims, QOVA_DEFAULT_INT));
        PyArrayObject* raw = as_array(current_.array.get());
        itemsize_ = static_cast<int>(PyArray_ITEMSIZE(raw));
        current_.layout = Layout::of(raw);
        for (npy_intp row = 0; row < current_.rows; ++row) {
            stored_row(row, written_);
            write_indices(current_.layout.data + row * current_.layout.strides[0], itemsize_,
                          written_);
        }
    }

    // Row `row` of the current block as it was made.
    void stored_row(npy_intp row, Combination& combination) const {
        const std::size_t start = static_cast<std::size_t>(row * k_);
        std::copy(stored_.begin() + static_cast<std::ptrdiff_t>(start),
                  stored_.begin() + static_cast<std::ptrdiff_t>(start + static_cast<std::size_t>(k_)),
                  combination.begin());
    }

    OwnedRef row_view(const Block& block, char* data) const {
        PyArray_Descr* descr = PyArray_DescrFromType(QOVA_DEFAULT_INT);
        if (descr == nullptr) {
            throw PyErrOccurred();
        }
        npy_intp dims[1] = {k_};
        OwnedRef view = OwnedRef::consume(PyArray_NewFromDescr(
            &PyArray_Type, descr, 1, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));  // steals descr
        Py_INCREF(block.array.get());
        require_success(PyArray_SetBaseObject(as_array(view.get()), block.array.get()));  // steals
        return view;
    }

    npy_intp k_;
    npy_intp n_;
    bool (*advance_)(Combination&, npy_intp);
    Combination first_;
    Combination upcoming_;
    bool more_;
    int itemsize_ = 0;
    Block current_;
    Block best_;
    npy_intp best_position_ = -1;
    std::vector<npy_intp> stored_;  // the current block's rows as made
    Combination written_;
    Combination after_call_;
    bool intact_ = false;
    // The view handed out last, and the block it shows a row of (compared,
    // never used: the view itself keeps its block alive).
    OwnedRef view_;
    const PyObject* view_block_ = nullptr;
    Layout view_layout_;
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

// Pending signal handlers run before every eighth call of the model: within
// a few calls of the signal, at a cost the null model cannot measure.
constexpr npy_intp kSignalCheckMask = 7;

// Reserve no more than this many indices ahead; a larger search grows.
constexpr npy_intp kMaxReserved = npy_intp(1) << 24;

// The number of combinations of k of n variables, or kMaxReserved when that
// is smaller.
npy_intp combination_count(Py_ssize_t n, Py_ssize_t k) {
    npy_intp count = 1;
    for (Py_ssize_t i = 1; i <= k; ++i) {
        // count * (n - k + i) / i is exact at every step: C(n - k + i, i)
        count = count * static_cast<npy_intp>(n - k + i) / static_cast<npy_intp>(i);
        if (count >= kMaxReserved) {
            return kMaxReserved;
        }
    }
    return count;
}

// A new float64 vector holding `values`.
OwnedRef float64_vector(const std::vector<double>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    OwnedRef array = OwnedRef::consume(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(as_array(array.get())), values.data(), values.size() * sizeof(double));
    }
    return array;
}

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

    // Only the original functions are stood for; nothing runs between the
    // look-ups of these three statements, so they are checked at once.
    body.at(kLineCombinations);
    body.global(constants.str_itertools);
    if (!combinations_original(body.globals()) ||
        !numpy_functions_original(body.globals(), {NumpyFunction::kArray, NumpyFunction::kZeros})) {
        return false;
    }
    body.at(kLineCombinationCount);

    RowViews rows(inputs.mdata, static_cast<npy_intp>(sample));
    Combination first(static_cast<std::size_t>(k));
    for (Py_ssize_t i = 0; i < k; ++i) {
        first[static_cast<std::size_t>(i)] = static_cast<npy_intp>(i);
    }
    CombinationArrays arrays(first, next_combination, static_cast<npy_intp>(n));
    Float64Cell cell;
    RunningMinimum minimum;
    Combination best_combination;
    // Every index, as cur_rbindex holds them, for a minimum taken as written.
    // Reserved at once: growing by doubling would hold up to three times
    // as much while it copies.
    std::vector<double> indices;
    indices.reserve(static_cast<std::size_t>(combination_count(n, k)));
    for (npy_intp position = 0;; ++position) {
        body.at(kLineCombinationLoop);
        if ((position & kSignalCheckMask) == 0) {
            run_pending_signal_handlers();
        }
        BorrowedRef v_combination = arrays.next(position);
        if (!v_combination) {
            break;
        }
        body.at(kLineDerivative);
        double value;
        {
            OwnedRef derivative = model::find_derivative_function(body.globals());
            BorrowedRef row = rows.next(sample_id);
            model::DerivativeResult result =
                model::call_derivative(derivative, inputs.parameters, row, v_combination);
            value = cell.convert(result[0]);
        }
        indices.push_back(value);
        const Combination& after_call = arrays.settle(position);
        if (minimum.offer(value, position)) {
            best_combination = after_call;
            arrays.keep_best(position);
        }
        body.at(kLineNextCombination);
    }

    // The model functions may have rebound `np` or replaced its functions
    // meanwhile: then the minimum is taken as written, over the indices.
    body.at(kLineBestIndex);
    if (!numpy_functions_original(body.globals(), {NumpyFunction::kMin, NumpyFunction::kArgmin})) {
        OwnedRef cur_rbindex = float64_vector(indices);
        OwnedRef op_vc_id;
        {
            OwnedRef np_min = body.numpy(constants.str_min);
            OwnedRef smallest = call_with(np_min, cur_rbindex);
            OwnedRef np_argmin = body.numpy(constants.str_argmin);
            OwnedRef position = call_with(np_argmin, cur_rbindex);
            outcome.min_rbindex = std::move(smallest);
            op_vc_id = std::move(position);
        }
        body.at(kLineBestCombination);
        OwnedRef combi_list = arrays.all();
        outcome.cur_vc = matrix_row(combi_list, op_vc_id);
        return true;
    }
    PyArray_Descr* double_descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (double_descr == nullptr) {
        throw PyErrOccurred();
    }
    OwnedRef owned_descr = OwnedRef::consume(reinterpret_cast<PyObject*>(double_descr));
    double best = minimum.value();
    outcome.min_rbindex = OwnedRef::consume(PyArray_Scalar(&best, double_descr, nullptr));

    body.at(kLineBestCombination);
    outcome.cur_vc = arrays.best(best_combination);
    return true;
}

}  // namespace evaluation
}  // namespace qova
