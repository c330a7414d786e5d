// The published function object: callable with positional and keyword
// arguments, and introspectable like a function defined in Python.
#ifndef QOVA_MODULE_FUNCTION_OBJECT_HPP
#define QOVA_MODULE_FUNCTION_OBJECT_HPP

#include "runtime/py_ref.hpp"

namespace qova {

// Readies the function type and builds the function's code information
// (`__code__`); both only the first time.
void prepare_function_type();

// A new function object named `QOVA_RB` whose globals are `globals`.
OwnedRef create_function(BorrowedRef globals);

}  // namespace qova

#endif  // QOVA_MODULE_FUNCTION_OBJECT_HPP
