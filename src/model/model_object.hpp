// Reads of the caller's model object.
#ifndef QOVA_MODEL_MODEL_OBJECT_HPP
#define QOVA_MODEL_MODEL_OBJECT_HPP

#include "runtime/py_ref.hpp"

namespace qova {
namespace model {

// The trained parameters, handed to both model functions as they are.
struct ModelParameters {
    OwnedRef v1;
    OwnedRef v2;
    OwnedRef w1;
    OwnedRef w2;
};

enum class ModelAttribute { kV1, kV2, kW1, kW2, kSigma, kMaxdata, kMindata };

// One attribute of `model`; the attribute look-up's own error when it has none.
OwnedRef read_model_attribute(BorrowedRef model, ModelAttribute attribute);

}  // namespace model
}  // namespace qova

#endif  // QOVA_MODEL_MODEL_OBJECT_HPP
