/*
 * Runs the evaluation behind both entry points and returns a new reference to the result, or null
 * on failure. Inputs are read first, the detection pass then fills the tally, and the indicators
 * are computed from both. One body, built on the caller's globals, goes through all three steps
 * and supplies the line for the traceback entry.
 */
#include "evaluation/evaluate.hpp"

#include "evaluation/body/body.hpp"
#include "evaluation/detection.hpp"
#include "evaluation/indicators.hpp"
#include "evaluation/inputs.hpp"
#include "runtime/traceback.hpp"

namespace qova {
namespace evaluation {

namespace {

PyObject* run(BorrowedRef globals, BorrowedRef fault_sample, BorrowedRef fault_magnitude,
              BorrowedRef model, Diagnostics* diagnostics) noexcept {
    // Body and result are declared outside the guarded block because both are needed after it:
    // body.line() locates the failure, and result carries the value out.
    Body body(globals, diagnostics);
    OwnedRef result;
    // Every local of the body lives inside the guarded block, so all of them
    // are released before the failure is reported.
    const bool succeeded = run_guarded([&] {
        Inputs inputs = read_inputs(body, fault_sample, model);
        Tally tally;
        OwnedRef time1 = run_detection_pass(body, inputs, fault_magnitude, tally);
        result = compute_indicators(body, inputs, fault_magnitude, tally, time1);
    });
    if (!succeeded) {
        add_traceback_entry(EntryName::kFunction, body.line(), globals);
        return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* evaluate(BorrowedRef globals, BorrowedRef fault_sample, BorrowedRef fault_magnitude,
                   BorrowedRef model) noexcept {
    return run(globals, fault_sample, fault_magnitude, model, nullptr);
}

PyObject* evaluate_with_diagnostics(BorrowedRef globals, BorrowedRef fault_sample,
                                    BorrowedRef fault_magnitude, BorrowedRef model,
                                    Diagnostics& diagnostics) noexcept {
    return run(globals, fault_sample, fault_magnitude, model, &diagnostics);
}

}  // namespace evaluation
}  // namespace qova
