// Last stage: the elapsed time and the four percentages of the batch.
#ifndef QOVA_EVALUATION_INDICATORS_HPP
#define QOVA_EVALUATION_INDICATORS_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

// The result tuple (fdr, far, tc, dr, rod).
OwnedRef compute_indicators(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                            const Tally& tally, BorrowedRef time1);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_INDICATORS_HPP
