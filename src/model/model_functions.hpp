// Calls of the two model functions, `QOVA_Fit` and `QOVA_Derivative`, which
// the module imported from the sibling modules of the same names. Both are
// looked up in the module namespace at every call, so a rebinding there
// takes effect at the next one.
#ifndef QOVA_MODEL_MODEL_FUNCTIONS_HPP
#define QOVA_MODEL_MODEL_FUNCTIONS_HPP

#include <array>

#include "model/model_object.hpp"
#include "runtime/py_ref.hpp"

namespace qova {
namespace model {

OwnedRef find_fit_function(BorrowedRef globals);
OwnedRef find_derivative_function(BorrowedRef globals);

// QOVA_Fit(row, v1, v2, w1, w2): the model's reconstruction of one scaled sample.
OwnedRef call_fit(BorrowedRef fit, BorrowedRef row, const ModelParameters& parameters);

// The four items of QOVA_Derivative(v1, v2, w1, w2, row, combination); the
// first is the reconstruction-based index of the sample along the variables
// of the combination.
using DerivativeResult = std::array<OwnedRef, 4>;
DerivativeResult call_derivative(BorrowedRef derivative, const ModelParameters& parameters,
                                 BorrowedRef row, BorrowedRef combination);

}  // namespace model
}  // namespace qova

#endif  // QOVA_MODEL_MODEL_FUNCTIONS_HPP
