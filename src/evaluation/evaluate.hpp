// The evaluation engine: the body of QOVA_RB from its three arguments to the
// five indicators, for any front end that binds the arguments.
#ifndef QOVA_EVALUATION_EVALUATE_HPP
#define QOVA_EVALUATION_EVALUATE_HPP

#include "evaluation/body/diagnostics.hpp"
#include "runtime/py_ref.hpp"

namespace qova {
namespace evaluation {

// Runs the body with module-level names looked up in `globals`. Returns a new
// reference to the tuple (fdr, far, tc, dr, rod), or null with the exception
// set and one traceback entry at the line of the failing statement.
PyObject* evaluate(BorrowedRef globals, BorrowedRef fault_sample, BorrowedRef fault_magnitude,
                   BorrowedRef model) noexcept;

// The same run, filling in `diagnostics` as it goes.
PyObject* evaluate_with_diagnostics(BorrowedRef globals, BorrowedRef fault_sample,
                                    BorrowedRef fault_magnitude, BorrowedRef model,
                                    Diagnostics& diagnostics) noexcept;

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_EVALUATE_HPP
