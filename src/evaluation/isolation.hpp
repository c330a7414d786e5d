// Reconstruction-based isolation search of one flagged sample: combinations
// of variables, single variables first, until the best index of a size falls
// below twice the control limit.
#ifndef QOVA_EVALUATION_ISOLATION_HPP
#define QOVA_EVALUATION_ISOLATION_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

// Marks the accepted variables in the sample's row of `isolated` and counts
// in `tally.rod_n` whether the first of them is the largest true fault.
void isolate_sample(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                    BorrowedRef sample_id, Tally& tally);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_ISOLATION_HPP
