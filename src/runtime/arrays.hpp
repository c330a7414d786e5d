// Reading the items of arrays the native code is given, without NumPy's C
// headers. Each caller decides which arrays it takes (through NumPy's C
// interface or the buffer protocol) and describes their memory here: where
// the items start, the step between them, their width. What it then reads
// is read the same way everywhere.
//
// Header only, like py_ref.hpp: the extensions beside the engine (kernels/,
// search/) compile no unit of this folder.
#ifndef QOVA_RUNTIME_ARRAYS_HPP
#define QOVA_RUNTIME_ARRAYS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "runtime/py_ref.hpp"

namespace qova {

// Integer items as an array holds them: from `data`, `stride` bytes apart,
// each `itemsize` bytes (1, 2, 4 or 8) wide, signed or not, in the machine's
// byte order, aligned or not.
struct IntegerItems {
    const char* data;
    Py_ssize_t stride;
    Py_ssize_t itemsize;
    bool is_signed;

    // Item `i` as an index; false when it does not fit a Py_ssize_t or the
    // width is none of the above.
    bool read(Py_ssize_t i, Py_ssize_t& value) const noexcept {
        const char* at = data + i * stride;
        switch (itemsize) {
            case 1: return is_signed ? fit<std::int8_t>(at, value) : fit<std::uint8_t>(at, value);
            case 2: return is_signed ? fit<std::int16_t>(at, value) : fit<std::uint16_t>(at, value);
            case 4: return is_signed ? fit<std::int32_t>(at, value) : fit<std::uint32_t>(at, value);
            case 8: return is_signed ? fit<std::int64_t>(at, value) : fit<std::uint64_t>(at, value);
            default: return false;
        }
    }

private:
    template <typename Item>
    static bool fit(const char* at, Py_ssize_t& value) noexcept {
        Item item;
        std::memcpy(&item, at, sizeof(Item));
        bool fits;
        if constexpr (std::is_signed<Item>::value) {
            fits = static_cast<std::intmax_t>(item) >= PY_SSIZE_T_MIN &&
                   static_cast<std::intmax_t>(item) <= PY_SSIZE_T_MAX;
        } else {
            fits = static_cast<std::uintmax_t>(item) <= static_cast<std::uintmax_t>(PY_SSIZE_T_MAX);
        }
        if (fits) {
            value = static_cast<Py_ssize_t>(item);
        }
        return fits;
    }
};

// An index of one of `n` positions counted from the start, as NumPy counts a
// negative one from the end; false, and `index` unchanged, outside [-n, n).
inline bool wrap_index(Py_ssize_t& index, Py_ssize_t n) noexcept {
    if (index < -n || index >= n) {
        return false;
    }
    if (index < 0) {
        index += n;
    }
    return true;
}

// Float64 items as an array holds them: from `data`, `stride` bytes apart, in
// the machine's byte order, aligned or not.
struct Float64Items {
    const char* data;
    Py_ssize_t stride;

    double at(Py_ssize_t i) const noexcept {
        double value;
        std::memcpy(&value, data + i * stride, sizeof(double));
        return value;
    }
};

// The one export of a buffer, released exactly once.
class BufferView {
public:
    BufferView(BorrowedRef object, int flags) {
        require_success(PyObject_GetBuffer(object.get(), &view_, flags));
        held_ = true;
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The items of a C-contiguous buffer of exactly `count` float64 items, copied
// out. Throws PyErrOccurred with the buffer protocol's own error when
// `object` exports no such buffer, TypeError when its items are not float64
// and ValueError when it holds another number of them; `what` names the
// argument in the messages.
inline std::vector<double> read_float64_buffer(BorrowedRef object, std::size_t count,
                                               const char* what) {
    BufferView buffer(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer& view = buffer.view();
    const char* format = view.format == nullptr ? "B" : view.format;
    const bool is_double = view.itemsize == sizeof(double) &&
                           (std::strcmp(format, "d") == 0 || std::strcmp(format, "<d") == 0 ||
                            std::strcmp(format, "=d") == 0 || std::strcmp(format, "@d") == 0);
    if (!is_double) {
        raise_error(PyExc_TypeError, "%s must be a buffer of float64", what);
    }
    if (static_cast<std::size_t>(view.len) != count * sizeof(double)) {
        raise_error(PyExc_ValueError, "%s must hold %zu float64 items, not %zd", what, count,
                    view.len / static_cast<Py_ssize_t>(sizeof(double)));
    }
    std::vector<double> values(count);
    std::memcpy(values.data(), view.buf, count * sizeof(double));
    return values;
}

}  // namespace qova

#endif  // QOVA_RUNTIME_ARRAYS_HPP
