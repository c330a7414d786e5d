/*
 * Loads NumPy's C interface once and decides whether a direct computation may stand in for a
 * statement. The first numpy_interface_ready call fills the one shared state with both modules and
 * their functions as found then. Later checks compare the caller's globals and the modules'
 * current dictionaries with that state by identity, so they test readiness first. The define must
 * precede the include: without it the header sets NO_IMPORT_ARRAY, and this unit would only
 * declare the API table that _import_array fills.
 */
#define QOVA_NUMPY_INTERFACE_OWNER
#include "evaluation/direct/numpy_interface.hpp"

#include <array>
#include <cstddef>

#include "runtime/constants.hpp"

namespace qova {
namespace evaluation {

namespace {

// Must equal the number of NumpyFunction enumerators, whose values index the array of originals:
// kArray is 6, hence 7. A new enumerator also needs a case in function_name and an entry in
// capture_originals.
constexpr std::size_t kFunctionCount = 7;

struct NumpyInterface {
    // Set before the import is attempted, so tried without ready is a final state: a failed import
    // is not repeated.
    bool tried = false;
    bool ready = false;
    ImmortalRef numpy_module;
    ImmortalRef itertools_module;
    // The originals, borrowed from the modules' own dictionaries; kept alive
    // here so that a replaced one cannot be freed and its address reused.
    std::array<ImmortalRef, kFunctionCount> functions;
    ImmortalRef combinations;
};
NumpyInterface state;

BorrowedRef function_name(NumpyFunction function) {
    switch (function) {
        case NumpyFunction::kSum: return constants.str_sum;
        case NumpyFunction::kMin: return constants.str_min;
        case NumpyFunction::kArgmin: return constants.str_argmin;
        case NumpyFunction::kArgmax: return constants.str_argmax;
        case NumpyFunction::kAbs: return constants.str_abs;
        case NumpyFunction::kZeros: return constants.str_zeros;
        case NumpyFunction::kArray: return constants.str_array;
    }
    return BorrowedRef();
}

// module.__dict__[name], borrowed, or null: what an attribute look-up finds
// without running any code of the module.
PyObject* own_attribute(BorrowedRef module, BorrowedRef name) {
    PyObject* namespace_dict = PyModule_GetDict(module.get());  // borrowed
    if (namespace_dict == nullptr) {
        throw PyErrOccurred();
    }
    // A null result means either a missing key or a failed look-up; only the pending exception
    // tells them apart.
    PyObject* value = PyDict_GetItemWithError(namespace_dict, name.get());  // borrowed
    if (value == nullptr && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    return value;
}

// The attribute, when it is present when NumPy is first used.
void keep_original(ImmortalRef& slot, BorrowedRef module, BorrowedRef name) {
    PyObject* value = own_attribute(module, name);
    // A missing name leaves its slot empty without failing the capture; the checks below then
    // answer false for that function alone.
    if (value != nullptr) {
        slot.keep(OwnedRef::share(value));
    }
}

bool capture_originals() {
    // A look-up that throws comes back as false here, which makes the whole interface unavailable.
    return run_guarded([] {
        const NumpyFunction all[] = {NumpyFunction::kSum,    NumpyFunction::kMin,
                                     NumpyFunction::kArgmin, NumpyFunction::kArgmax,
                                     NumpyFunction::kAbs,    NumpyFunction::kZeros,
                                     NumpyFunction::kArray};
        for (NumpyFunction function : all) {
            keep_original(state.functions[static_cast<std::size_t>(function)], state.numpy_module,
                          function_name(function));
        }
        keep_original(state.combinations, state.itertools_module, constants.str_combinations);
    });
}

}  // namespace

bool numpy_interface_ready() {
    if (!state.tried) {
        state.tried = true;
        // The function is called instead of the import_array macro, which would return from the
        // caller with the exception still set. Here the exception is cleared, because failure only
        // means falling back to the interpreter.
        if (_import_array() < 0) {
            PyErr_Clear();
            return false;
        }
        state.numpy_module.keep(OwnedRef::consume_or_null(PyImport_ImportModule("numpy")));
        state.itertools_module.keep(OwnedRef::consume_or_null(PyImport_ImportModule("itertools")));
        if (!state.numpy_module || !state.itertools_module || !capture_originals()) {
            PyErr_Clear();
            return false;
        }
        state.ready = true;
    }
    return state.ready;
}

BorrowedRef real_numpy() { return state.numpy_module; }
BorrowedRef real_itertools() { return state.itertools_module; }

Py_ssize_t exact_index(BorrowedRef object, Py_ssize_t low, Py_ssize_t high) {
    // The exact check turns away bool and other int subclasses, so True gives -1 rather than 1.
    if (!PyLong_CheckExact(object.get())) {
        return -1;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object.get(), &overflow);
    // With low 0 and high 4, 4 gives 4 while 5 and -1 both give -1. An empty range, such as high
    // -1 for an array of length 0, rejects every value. Low must not be negative, or -1 would be
    // ambiguous.
    if (overflow != 0 || value < low || value > high) {
        return -1;
    }
    return static_cast<Py_ssize_t>(value);
}

bool bound_to(BorrowedRef globals, BorrowedRef name, BorrowedRef expected) {
    PyObject* value = PyDict_GetItemWithError(globals.get(), name.get());  // borrowed
    if (value == nullptr && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    return value != nullptr && value == expected.get();
}

bool bound_to_real_numpy(BorrowedRef globals) {
    return numpy_interface_ready() && bound_to(globals, constants.str_np, real_numpy());
}

bool numpy_functions_original(BorrowedRef globals, std::initializer_list<NumpyFunction> functions) {
    if (!bound_to_real_numpy(globals)) {
        return false;
    }
    for (NumpyFunction function : functions) {
        const ImmortalRef& original = state.functions[static_cast<std::size_t>(function)];
        PyObject* current = own_attribute(state.numpy_module, function_name(function));
        // The test for an empty original matters when the name is still absent: both pointers are
        // null then and would compare equal.
        if (!original || current != BorrowedRef(original).get()) {
            return false;
        }
    }
    return true;
}

bool combinations_original(BorrowedRef globals) {
    if (!numpy_interface_ready() || !bound_to(globals, constants.str_itertools, real_itertools())) {
        return false;
    }
    PyObject* current = own_attribute(state.itertools_module, constants.str_combinations);
    return state.combinations && current == BorrowedRef(state.combinations).get();
}

}  // namespace evaluation
}  // namespace qova
