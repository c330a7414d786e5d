// The end of a flagged sample's search, computed directly: the marking of
// the accepted variables and the comparison of the first marked variable
// with the largest true fault. Both apply to plain float64 matrices only, with
// `np` bound to the real NumPy; otherwise the statements run through the
// interpreter, which then reports whatever the interpreter reports.
#ifndef QOVA_EVALUATION_DIRECT_DIRECT_OUTCOME_HPP
#define QOVA_EVALUATION_DIRECT_DIRECT_OUTCOME_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

// isolated[sample_id, cur_vc] = 1. Returns false, having changed nothing,
// when it does not apply.
bool mark_directly(const Body& body, const Inputs& inputs, BorrowedRef sample_id,
                   BorrowedRef cur_vc);

enum class Agreement { kNotComputed, kDiffers, kAgrees };

// np.argmax(isolated[sample_id, :]) == np.argmax(np.abs(fault_magnitude[sample_id, :])),
// NumPy's rules included: the first maximum wins, and so does the first NaN.
Agreement compare_directly(const Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                           BorrowedRef sample_id);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_DIRECT_DIRECT_OUTCOME_HPP
