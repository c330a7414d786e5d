// One run of the engine reported per sample, as a dict that front ends in
// other libraries can take without knowing the engine's C++ types.
#ifndef QOVA_EVALUATION_REPORT_HPP
#define QOVA_EVALUATION_REPORT_HPP

#include "runtime/py_ref.hpp"

namespace qova {
namespace evaluation {

// Runs the body as evaluate() does and returns a new reference to a dict:
// 'result' (the five-item tuple), 'spe' (the vector of squared prediction
// errors), 'isolated', 'flagged' (one byte per sample), 'accepted_size' (one
// native Py_ssize_t per sample, 0 for none) and 'counts' (faulty and
// isolated, fault-free and isolated, faulty entries, fault-free entries,
// faulty samples, detected, rod_n). Null with the exception set on failure.
PyObject* evaluate_with_report(BorrowedRef globals, BorrowedRef fault_sample,
                               BorrowedRef fault_magnitude, BorrowedRef model) noexcept;

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_REPORT_HPP
