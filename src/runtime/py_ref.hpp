// Reference ownership for the CPython C API: the rules every unit follows.
//
// Owned: every new reference is held by an OwnedRef from the statement that
//   receives it; the owner releases it exactly once, on every path, so no
//   unit decrements a count by hand.
// Borrowed: a BorrowedRef (or a parameter of that type) names a reference
//   that something else keeps alive for as long as it is used: an argument of
//   the current call, an item of a container the caller holds, a result of a
//   *Borrowed* C-API call. A borrowed object that code run meanwhile could
//   drop is shared into an OwnedRef first.
// Immortal: an ImmortalRef holds a process-lifetime object (constants, bound
//   builtins, cached code objects, the real NumPy module). It is filled once
//   and never released, because single-phase initialisation keeps this
//   module's state for the life of the process, and code running during
//   interpreter shutdown may still use it.
// Stolen: a call that steals a reference (PyTuple_SET_ITEM,
//   PyException_SetCause, PyArray_SetBaseObject, a descriptor handed to
//   PyArray_NewFromDescr) gets one made for it at the call itself: release()
//   of an owner, or one Py_INCREF of a borrowed reference right before.
// Object members: the PyObject* fields of an object of a type defined here
//   are owned by that object; tp_traverse visits them and tp_clear releases
//   them, and nothing else does.
// Saved error: a pending exception that must survive other C-API calls is
//   held by a SavedError, which puts it back with restore() or drops it when
//   it goes out of scope; no unit fetches the three parts by hand.
//
// A C-API call that fails leaves a Python exception set; the helpers here turn
// that into a PyErrOccurred C++ exception, so that unwinding releases every
// owner on the way out and one guarded block per entry point reports the
// failure (run_guarded).
#ifndef QOVA_RUNTIME_PY_REF_HPP
#define QOVA_RUNTIME_PY_REF_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <new>
#include <utility>

namespace qova {

// Thrown when a Python exception is set and the current operation must stop.
struct PyErrOccurred {};

// Raises PyErrOccurred when a C-API call returned its failure value.
inline void require_success(int status) {
    if (status < 0) {
        throw PyErrOccurred();
    }
}

// Sets an exception of `type` with a PyUnicode_FromFormat message and throws.
[[noreturn]] inline void raise_error(PyObject* type, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw PyErrOccurred();
}

// Runs `action`, which reports failure by throwing; returns false with a
// Python exception set when it failed.
template <typename Action>
bool run_guarded(Action&& action) noexcept {
    try {
        action();
        return true;
    } catch (const PyErrOccurred&) {
        return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// A reference that some other owner keeps alive for as long as it is used.
class BorrowedRef {
public:
    constexpr BorrowedRef() noexcept : object_(nullptr) {}
    constexpr BorrowedRef(PyObject* object) noexcept : object_(object) {}  // NOLINT: implicit by design
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_;
};

// Sole owner of one strong reference.
class OwnedRef {
public:
    OwnedRef() noexcept : object_(nullptr) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    // Takes over a new reference returned by the C API; a null result means
    // the call failed with an exception set.
    static OwnedRef consume(PyObject* new_reference) {
        if (new_reference == nullptr) {
            throw PyErrOccurred();
        }
        return OwnedRef(new_reference);
    }
    // Takes over a new reference that may legitimately be null.
    static OwnedRef consume_or_null(PyObject* new_reference) noexcept {
        return OwnedRef(new_reference);
    }
    // Becomes a second owner of a borrowed reference.
    static OwnedRef share(BorrowedRef borrowed) noexcept {
        Py_XINCREF(borrowed.get());
        return OwnedRef(borrowed.get());
    }

    PyObject* get() const noexcept { return object_; }
    BorrowedRef borrow() const noexcept { return BorrowedRef(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    operator BorrowedRef() const noexcept { return BorrowedRef(object_); }  // NOLINT: lending is implicit

    // Hands the reference to a caller that steals it.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() noexcept {
        PyObject* old = object_;
        object_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_;
};

// A process-lifetime reference: filled once, never released.
class ImmortalRef {
public:
    constexpr ImmortalRef() noexcept : object_(nullptr) {}
    ImmortalRef(const ImmortalRef&) = delete;
    ImmortalRef& operator=(const ImmortalRef&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    operator BorrowedRef() const noexcept { return BorrowedRef(object_); }  // NOLINT: lending is implicit

    // Keeps `owned` for the life of the process if the slot is still empty;
    // a slot filled meanwhile (code run while `owned` was made can fill it)
    // keeps its first object, and `owned` is released.
    void keep(OwnedRef owned) noexcept {
        if (object_ == nullptr) {
            object_ = owned.release();
        }
    }

private:
    PyObject* object_;
};

// The exception pending when it was made, taken out of the interpreter so
// that other C-API calls can run; restore() sets it again, and one never
// restored is dropped with the SavedError.
class SavedError {
public:
    SavedError() noexcept {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = OwnedRef::consume_or_null(type);
        value_ = OwnedRef::consume_or_null(value);
        traceback_ = OwnedRef::consume_or_null(traceback);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

    // Makes the value an instance of the type, with the traceback attached.
    void normalize() noexcept {
        PyObject* type = type_.release();
        PyObject* value = value_.release();
        PyObject* traceback = traceback_.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        type_ = OwnedRef::consume_or_null(type);
        value_ = OwnedRef::consume_or_null(value);
        traceback_ = OwnedRef::consume_or_null(traceback);
        if (traceback_ && value_) {
            PyException_SetTraceback(value_.get(), traceback_.get());
        }
    }

    // The saved exception's value (an instance once normalised), or null.
    BorrowedRef value() const noexcept { return value_.borrow(); }

    // Sets the saved exception again as the pending one.
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

private:
    OwnedRef type_;
    OwnedRef value_;
    OwnedRef traceback_;
};

// Builds a tuple from owned or borrowed items; the tuple takes its own references.
template <typename... Items>
OwnedRef make_tuple(const Items&... items) {
    const std::array<PyObject*, sizeof...(Items)> raw = {{BorrowedRef(items).get()...}};
    OwnedRef tuple = OwnedRef::consume(PyTuple_New(static_cast<Py_ssize_t>(raw.size())));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        Py_INCREF(raw[i]);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), raw[i]);
    }
    return tuple;
}

}  // namespace qova

#endif  // QOVA_RUNTIME_PY_REF_HPP
