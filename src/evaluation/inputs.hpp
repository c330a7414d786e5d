// First stage: dimensions, model parameters, the isolation matrix and the
// samples scaled into the model's input range.
#ifndef QOVA_EVALUATION_INPUTS_HPP
#define QOVA_EVALUATION_INPUTS_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

Inputs read_inputs(Body& body, BorrowedRef fault_sample, BorrowedRef model);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_INPUTS_HPP
