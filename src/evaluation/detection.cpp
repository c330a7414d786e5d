/*
 * Runs the sample loop one statement at a time, calling `body.at` before each so that a failure
 * reports the right line. The error vector links the steps: an entry is stored, read back for the
 * test, and visible to the optional record, which holds the same object. Only samples over the
 * limit reach `isolate_sample`, which gets the same `tally`.
 */
#include "evaluation/detection.hpp"

#include "evaluation/body/source_lines.hpp"
#include "evaluation/direct/numpy_interface.hpp"
#include "evaluation/direct/squared_error.hpp"
#include "evaluation/isolation.hpp"
#include "model/model_functions.hpp"
#include "runtime/unpack.hpp"

namespace qova {
namespace evaluation {

namespace {

// np.sum((row - output) * (row - output)), each residual from a fresh row.
OwnedRef squared_prediction_error(const Body& body, BorrowedRef mdata, BorrowedRef sample_id,
                                  BorrowedRef output) {
    // Looked up before the operands are computed, as Python evaluates the callee first, so a
    // missing `np` fails before any subtraction.
    OwnedRef sum = body.numpy(constants.str_sum);
    OwnedRef first_row = matrix_row(mdata, sample_id);
    OwnedRef first = subtract(first_row, output);
    OwnedRef second_row = matrix_row(mdata, sample_id);
    OwnedRef second = subtract(second_row, output);
    OwnedRef product = OwnedRef::consume(PyNumber_Multiply(first.get(), second.get()));
    return call_with(sum, product);
}

}  // namespace

OwnedRef run_detection_pass(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                            Tally& tally) {
    body.at(kLineStartTime);
    OwnedRef time1 = milliseconds_now(body);

    body.at(kLineErrorVector);
    OwnedRef index;
    {
        OwnedRef zeros = body.numpy(constants.str_zeros);
        index = call_with(zeros, inputs.m);
    }

    Diagnostics* record = body.diagnostics();
    if (record != nullptr) {
        // Shared rather than copied: entries stored later in the loop show up in the record too.
        record->index = OwnedRef::share(index);
    }

    DirectSquaredError direct_error(inputs.mdata, index);

    body.at(kLineSampleLoop);
    OwnedRef samples = call_with(constants.builtin_range, inputs.m);
    OwnedRef sample_ids = OwnedRef::consume(PyObject_GetIter(samples.get()));
    for (;;) {
        body.at(kLineSampleLoop);
        run_pending_signal_handlers();
        OwnedRef sample_id = detail::next_item(sample_ids);
        if (!sample_id) {
            break;
        }

        body.at(kLineReconstruction);
        OwnedRef output;
        {
            // Looked up again for each sample, so a rebinding made during an earlier one takes
            // effect.
            OwnedRef fit = model::find_fit_function(body.globals());
            OwnedRef row = matrix_row(inputs.mdata, sample_id);
            output = model::call_fit(fit, row, inputs.parameters);
        }

        body.at(kLineSquaredError);
        // Checked after the model call, which may have replaced `np.sum`; if either condition
        // fails, the statement runs through the interpreter.
        if (!(numpy_functions_original(body.globals(), {NumpyFunction::kSum}) &&
              direct_error.store(sample_id, output))) {
            OwnedRef error = squared_prediction_error(body, inputs.mdata, sample_id, output);
            set_item(index, sample_id, error);
        }

        body.at(kLineDetectionTest);
        {
            OwnedRef error = get_item(index, sample_id);
            // Strictly greater: with a limit of 2.5, an error of 2.5 is not flagged.
            const bool flagged = compare_true(error, inputs.sigma, Py_GT);
            if (record != nullptr) {
                // Appended before the `continue`, so entry i belongs to row i for unflagged
                // samples too.
                record->flagged.push_back(flagged ? 1 : 0);
                record->accepted.push_back(0);
            }
            if (!flagged) {
                continue;
            }
        }

        body.at(kLineCountDetected);
        ++tally.detected;
        isolate_sample(body, inputs, fault_magnitude, sample_id, tally);
    }
    return time1;
}

}  // namespace evaluation
}  // namespace qova
