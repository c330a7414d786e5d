// Detection pass: every sample is reconstructed by the model, its squared
// prediction error compared with the control limit, and a flagged sample is
// handed at once to the isolation search.
#ifndef QOVA_EVALUATION_DETECTION_HPP
#define QOVA_EVALUATION_DETECTION_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

// Runs the pass over all samples and returns the start time in milliseconds.
OwnedRef run_detection_pass(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                            Tally& tally);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_DETECTION_HPP
