// What every stage of the function body shares: the namespace its names are
// looked up in, the line of the statement being executed (which a failure
// reports), and the locals that one stage makes and the next reads.
#ifndef QOVA_EVALUATION_BODY_BODY_HPP
#define QOVA_EVALUATION_BODY_BODY_HPP

#include <cstddef>

#include "evaluation/body/diagnostics.hpp"
#include "model/model_object.hpp"
#include "runtime/call.hpp"
#include "runtime/constants.hpp"
#include "runtime/names.hpp"
#include "runtime/py_ref.hpp"

namespace qova {
namespace evaluation {

class Body {
public:
    explicit Body(BorrowedRef globals, Diagnostics* diagnostics = nullptr) noexcept
        : globals_(globals), line_(0), diagnostics_(diagnostics) {}

    // Marks the start of the statement on `line`.
    void at(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }
    BorrowedRef globals() const noexcept { return globals_; }
    // The record to fill in, or null when the front end wants the indicators only.
    Diagnostics* diagnostics() const noexcept { return diagnostics_; }

    // A module-level name, looked up afresh.
    OwnedRef global(BorrowedRef name) const { return get_module_global(globals_, name); }

    // np.<name>, with `np` looked up afresh.
    OwnedRef numpy(BorrowedRef name) const {
        OwnedRef np = global(constants.str_np);
        return get_attr(np, name);
    }

private:
    BorrowedRef globals_;
    int line_;
    Diagnostics* diagnostics_;
};

// The locals made by the first stage and read by the later ones.
struct Inputs {
    OwnedRef m;
    OwnedRef n;
    model::ModelParameters parameters;
    OwnedRef sigma;
    OwnedRef isolated;
    OwnedRef mdata;
};

// The two counters of a run.
struct Tally {
    Py_ssize_t detected = 0;
    Py_ssize_t rod_n = 0;
};

// left - right
inline OwnedRef subtract(BorrowedRef left, BorrowedRef right) {
    return OwnedRef::consume(PyNumber_Subtract(left.get(), right.get()));
}

// matrix[row, :]
inline OwnedRef matrix_row(BorrowedRef matrix, BorrowedRef row) {
    OwnedRef key = make_tuple(row, constants.full_slice);
    return get_item(matrix, key);
}

// Runs the signal handlers that are due, as the interpreter does between
// statements: a model compiled to native code gives it no other chance, so
// the loops over samples and combinations check at every item.
inline void run_pending_signal_handlers() { require_success(PyErr_CheckSignals()); }

// time.time() * 1000, the wall clock in milliseconds.
inline OwnedRef milliseconds_now(const Body& body) {
    OwnedRef time_module = body.global(constants.str_time);
    OwnedRef clock = get_attr(time_module, constants.str_time);
    OwnedRef seconds = call_with(clock);
    return OwnedRef::consume(PyNumber_Multiply(seconds.get(), constants.int_1000.get()));
}

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_BODY_BODY_HPP
