// Maps a call's positional and keyword arguments onto the function's three
// parameters.
#ifndef QOVA_MODULE_BINDER_HPP
#define QOVA_MODULE_BINDER_HPP

#include <array>

#include "runtime/py_ref.hpp"

namespace qova {

constexpr int kParameterCount = 3;

// fault_sample, fault_magnitude, model. Held, not borrowed: a keyword dict
// handed in from C may be changed by code that the body calls.
using BoundArguments = std::array<OwnedRef, kParameterCount>;

// Binds `args` (a tuple) and `kwargs` (a dict, or null when the call passed
// none) or raises TypeError with the interpreter's binding messages.
BoundArguments bind_arguments(BorrowedRef args, BorrowedRef kwargs);

}  // namespace qova

#endif  // QOVA_MODULE_BINDER_HPP
