// Traceback entries that place the function, or the module's initialisation,
// in the traceback of a failure, as if it were a Python frame.
#ifndef QOVA_RUNTIME_TRACEBACK_HPP
#define QOVA_RUNTIME_TRACEBACK_HPP

#include "runtime/py_ref.hpp"

namespace qova {

enum class EntryName {
    kFunction,        // "QOVA_RB.QOVA_RB": binding and body failures
    kInitialisation,  // "init QOVA_RB": failures while the module loads
};

// Adds one entry for `line` to the traceback of the exception currently set.
// The entry's frame has `globals` as its globals. If the entry cannot be
// built (memory), it is left out and the exception then set propagates.
void add_traceback_entry(EntryName name, int line, BorrowedRef globals) noexcept;

}  // namespace qova

#endif  // QOVA_RUNTIME_TRACEBACK_HPP
