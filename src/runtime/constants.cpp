#include "runtime/constants.hpp"

#include "runtime/names.hpp"

namespace qova {

Constants constants;

namespace {

// Interns a new identifier; a failure to hash it is cleared because the
// string still works for look-ups, only without the fast path.
OwnedRef intern(const char* text) {
    OwnedRef string = OwnedRef::consume(PyUnicode_InternFromString(text));
    if (PyObject_Hash(string.get()) == -1) {
        PyErr_Clear();
    }
    return string;
}

void make_string(ImmortalRef& slot, const char* text) {
    if (!slot) {
        slot.keep(intern(text));
    }
}

void make_int(ImmortalRef& slot, long value) {
    if (!slot) {
        slot.keep(OwnedRef::consume(PyLong_FromLong(value)));
    }
}

}  // namespace

void create_value_constants() {
    Constants& c = constants;
    make_string(c.str_shape, "shape");
    make_string(c.str_v1, "v1");
    make_string(c.str_v2, "v2");
    make_string(c.str_w1, "w1");
    make_string(c.str_w2, "w2");
    make_string(c.str_sigma, "sigma");
    make_string(c.str_maxdata, "maxdata");
    make_string(c.str_mindata, "mindata");
    make_string(c.str_np, "np");
    make_string(c.str_time, "time");
    make_string(c.str_itertools, "itertools");
    make_string(c.str_combinations, "combinations");
    make_string(c.str_QOVA_Fit, "QOVA_Fit");
    make_string(c.str_QOVA_Derivative, "QOVA_Derivative");
    make_string(c.str_QOVA_RB, "QOVA_RB");
    make_string(c.str_zeros, "zeros");
    make_string(c.str_tile, "tile");
    make_string(c.str_array, "array");
    make_string(c.str_sum, "sum");
    make_string(c.str_min, "min");
    make_string(c.str_argmin, "argmin");
    make_string(c.str_argmax, "argmax");
    make_string(c.str_abs, "abs");
    make_string(c.str_astype, "astype");
    make_string(c.str_axis, "axis");
    make_string(c.str_range, "range");
    make_string(c.str_round, "round");
    make_string(c.str_test_attr, "__test__");
    make_string(c.str_fault_sample, "fault_sample");
    make_string(c.str_fault_magnitude, "fault_magnitude");
    make_string(c.str_model, "model");
    if (!c.source_file_name) {
        c.source_file_name.keep(OwnedRef::consume(PyUnicode_FromString("QOVA_RB.py")));
    }

    make_int(c.int_0, 0);
    make_int(c.int_1, 1);
    make_int(c.int_2, 2);
    make_int(c.int_100, 100);
    make_int(c.int_1000, 1000);
    make_int(c.int_minus_1, -1);
}

void create_call_constants() {
    Constants& c = constants;
    if (!c.full_slice) {
        c.full_slice.keep(OwnedRef::consume(PySlice_New(nullptr, nullptr, nullptr)));
    }
    if (!c.astype_int_args) {
        OwnedRef dtype_name = OwnedRef::consume(PyUnicode_FromString("int"));
        c.astype_int_args.keep(make_tuple(dtype_name));
    }
}

BorrowedRef builtins_module() {
    if (!constants.builtins_module) {
        // Borrowed from sys.modules, which the interpreter keeps for its life;
        // the slot's own reference makes the constant independent of it.
        BorrowedRef module = PyImport_AddModule("builtins");
        if (!module) {
            throw PyErrOccurred();
        }
        constants.builtins_module.keep(OwnedRef::share(module));
    }
    return constants.builtins_module;
}

void bind_builtins() {
    Constants& c = constants;
    if (!c.builtin_range) {
        c.builtin_range.keep(get_builtin(c.str_range));
    }
    if (!c.builtin_round) {
        c.builtin_round.keep(get_builtin(c.str_round));
    }
}

}  // namespace qova
