#include "model/model_functions.hpp"

#include "runtime/call.hpp"
#include "runtime/constants.hpp"
#include "runtime/names.hpp"
#include "runtime/unpack.hpp"

namespace qova {
namespace model {

OwnedRef find_fit_function(BorrowedRef globals) {
    return get_module_global(globals, constants.str_QOVA_Fit);
}

OwnedRef find_derivative_function(BorrowedRef globals) {
    return get_module_global(globals, constants.str_QOVA_Derivative);
}

OwnedRef call_fit(BorrowedRef fit, BorrowedRef row, const ModelParameters& parameters) {
    return call_with(fit, row, parameters.v1, parameters.v2, parameters.w1, parameters.w2);
}

DerivativeResult call_derivative(BorrowedRef derivative, const ModelParameters& parameters,
                                 BorrowedRef row, BorrowedRef combination) {
    OwnedRef result = call_with(derivative, parameters.v1, parameters.v2, parameters.w1,
                                parameters.w2, row, combination);
    return unpack_sequence<4>(result);
}

}  // namespace model
}  // namespace qova
