#include "model/model_object.hpp"

#include "runtime/call.hpp"
#include "runtime/constants.hpp"

namespace qova {
namespace model {

namespace {

BorrowedRef attribute_name(ModelAttribute attribute) {
    switch (attribute) {
        case ModelAttribute::kV1: return constants.str_v1;
        case ModelAttribute::kV2: return constants.str_v2;
        case ModelAttribute::kW1: return constants.str_w1;
        case ModelAttribute::kW2: return constants.str_w2;
        case ModelAttribute::kSigma: return constants.str_sigma;
        case ModelAttribute::kMaxdata: return constants.str_maxdata;
        case ModelAttribute::kMindata: return constants.str_mindata;
    }
    return constants.str_sigma;  // unreachable: every enumerator is handled
}

}  // namespace

OwnedRef read_model_attribute(BorrowedRef model, ModelAttribute attribute) {
    return get_attr(model, attribute_name(attribute));
}

}  // namespace model
}  // namespace qova
