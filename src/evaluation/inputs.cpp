#include "evaluation/inputs.hpp"

#include "evaluation/body/source_lines.hpp"
#include "runtime/unpack.hpp"

namespace qova {
namespace evaluation {

namespace {

using model::ModelAttribute;
using model::read_model_attribute;

// np.tile(model.<attribute>, (m, 1)): the training range repeated for every sample.
OwnedRef tiled_range(const Body& body, BorrowedRef model, ModelAttribute attribute,
                     BorrowedRef repetitions) {
    OwnedRef tile = body.numpy(constants.str_tile);
    OwnedRef range = read_model_attribute(model, attribute);
    return call_with(tile, range, repetitions);
}

// (2 * x - max - min) / (max - min), evaluated left to right on whole arrays:
// the training minimum of each variable maps to -1 and its maximum to +1.
OwnedRef scale_samples(const Body& body, BorrowedRef fault_sample, BorrowedRef model,
                       BorrowedRef m) {
    OwnedRef repetitions = make_tuple(m, constants.int_1);
    OwnedRef doubled = OwnedRef::consume(PyNumber_Multiply(constants.int_2.get(), fault_sample.get()));
    OwnedRef max_tiled = tiled_range(body, model, ModelAttribute::kMaxdata, repetitions);
    OwnedRef less_max = subtract(doubled, max_tiled);
    OwnedRef min_tiled = tiled_range(body, model, ModelAttribute::kMindata, repetitions);
    OwnedRef numerator = subtract(less_max, min_tiled);
    OwnedRef max_again = tiled_range(body, model, ModelAttribute::kMaxdata, repetitions);
    OwnedRef min_again = tiled_range(body, model, ModelAttribute::kMindata, repetitions);
    OwnedRef span = subtract(max_again, min_again);
    return OwnedRef::consume(PyNumber_TrueDivide(numerator.get(), span.get()));
}

}  // namespace

Inputs read_inputs(Body& body, BorrowedRef fault_sample, BorrowedRef model) {
    Inputs inputs;

    body.at(kLineShape);
    {
        OwnedRef shape = get_attr(fault_sample, constants.str_shape);
        auto dimensions = unpack_sequence<2>(shape);
        inputs.m = std::move(dimensions[0]);
        inputs.n = std::move(dimensions[1]);
    }

    body.at(kLineV1);
    inputs.parameters.v1 = read_model_attribute(model, ModelAttribute::kV1);
    body.at(kLineV2);
    inputs.parameters.v2 = read_model_attribute(model, ModelAttribute::kV2);
    body.at(kLineW1);
    inputs.parameters.w1 = read_model_attribute(model, ModelAttribute::kW1);
    body.at(kLineW2);
    inputs.parameters.w2 = read_model_attribute(model, ModelAttribute::kW2);
    body.at(kLineSigma);
    inputs.sigma = read_model_attribute(model, ModelAttribute::kSigma);

    body.at(kLineIsolatedMatrix);
    {
        OwnedRef zeros = body.numpy(constants.str_zeros);
        OwnedRef dimensions = make_tuple(inputs.m, inputs.n);
        inputs.isolated = call_with(zeros, dimensions);
    }

    // The two counters start at zero (lines 22 and 23); they live in the Tally.

    body.at(kLineScaling);
    inputs.mdata = scale_samples(body, fault_sample, model, inputs.m);
    return inputs;
}

}  // namespace evaluation
}  // namespace qova
