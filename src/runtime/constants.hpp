// Objects made once when the module is first initialised and shared, read
// only, by every call for the life of the process.
#ifndef QOVA_RUNTIME_CONSTANTS_HPP
#define QOVA_RUNTIME_CONSTANTS_HPP

#include "runtime/py_ref.hpp"

namespace qova {

struct Constants {
    // Identifiers, interned so that attribute and dict look-ups compare pointers.
    ImmortalRef str_shape;
    ImmortalRef str_v1;
    ImmortalRef str_v2;
    ImmortalRef str_w1;
    ImmortalRef str_w2;
    ImmortalRef str_sigma;
    ImmortalRef str_maxdata;
    ImmortalRef str_mindata;
    ImmortalRef str_np;
    ImmortalRef str_time;
    ImmortalRef str_itertools;
    ImmortalRef str_combinations;
    ImmortalRef str_QOVA_Fit;
    ImmortalRef str_QOVA_Derivative;
    ImmortalRef str_QOVA_RB;
    ImmortalRef str_zeros;
    ImmortalRef str_tile;
    ImmortalRef str_array;
    ImmortalRef str_sum;
    ImmortalRef str_min;
    ImmortalRef str_argmin;
    ImmortalRef str_argmax;
    ImmortalRef str_abs;
    ImmortalRef str_astype;
    ImmortalRef str_axis;
    ImmortalRef str_range;
    ImmortalRef str_round;
    ImmortalRef str_test_attr;      // "__test__"
    ImmortalRef str_fault_sample;
    ImmortalRef str_fault_magnitude;
    ImmortalRef str_model;
    ImmortalRef source_file_name;   // plain, not interned

    ImmortalRef int_0;
    ImmortalRef int_1;
    ImmortalRef int_2;
    ImmortalRef int_100;
    ImmortalRef int_1000;
    ImmortalRef int_minus_1;

    ImmortalRef full_slice;         // the ':' of mdata[sample_id, :]
    ImmortalRef astype_int_args;    // ('int',)

    ImmortalRef builtins_module;
    ImmortalRef builtin_range;      // bound once: later rebinding in builtins has no effect
    ImmortalRef builtin_round;
};

// The process-wide constants, immortal slots that are empty until created.
extern Constants constants;

// Create the identifiers and numbers, then the slice and argument tuple, each
// the first time it runs; a later run (after a failed import) finds them made.
void create_value_constants();
void create_call_constants();

// Binds the builtins module and the builtins `range` and `round`, each only
// if not bound yet. Raises NameError for a builtin that is missing.
void bind_builtins();

// The interpreter's builtins module, fetched once; also the module's
// `__builtins__`.
BorrowedRef builtins_module();

}  // namespace qova

#endif  // QOVA_RUNTIME_CONSTANTS_HPP
