// Name look-up of the function body: the module namespace first, then the
// builtins, at every use, so that rebinding a module-level name takes effect
// at the next use.
#ifndef QOVA_RUNTIME_NAMES_HPP
#define QOVA_RUNTIME_NAMES_HPP

#include "runtime/py_ref.hpp"

namespace qova {

// The object bound to `name` in `globals` or among the builtins; NameError
// "name '...' is not defined" when it is in neither.
OwnedRef get_module_global(BorrowedRef globals, BorrowedRef name);

// The attribute `name` of the builtins module, or the same NameError.
OwnedRef get_builtin(BorrowedRef name);

// Sets NameError for `name` and throws.
[[noreturn]] void raise_name_error(BorrowedRef name);

}  // namespace qova

#endif  // QOVA_RUNTIME_NAMES_HPP
