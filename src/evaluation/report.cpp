#include "evaluation/report.hpp"

#include <utility>
#include <vector>

#include "evaluation/body/diagnostics.hpp"
#include "evaluation/evaluate.hpp"

namespace qova {
namespace evaluation {

namespace {

void set_entry(BorrowedRef dict, const char* key, BorrowedRef value) {
    require_success(PyDict_SetItemString(dict.get(), key, value.get()));
}

template <typename Element>
OwnedRef as_bytes(const std::vector<Element>& values) {
    const char* data = values.empty() ? "" : reinterpret_cast<const char*>(values.data());
    const Py_ssize_t size = static_cast<Py_ssize_t>(values.size() * sizeof(Element));
    return OwnedRef::consume(PyBytes_FromStringAndSize(data, size));
}

OwnedRef as_int(Py_ssize_t value) { return OwnedRef::consume(PyLong_FromSsize_t(value)); }

// A record that the run always completes once it returns its result; an
// empty slot here would mean an engine fault, not a user error.
BorrowedRef filled(const OwnedRef& slot) {
    if (!slot) {
        raise_error(PyExc_SystemError, "diagnose: the run left its record incomplete");
    }
    return BorrowedRef(slot.get());
}

OwnedRef build_report(const Diagnostics& record, OwnedRef result) {
    OwnedRef report = OwnedRef::consume(PyDict_New());
    set_entry(report, "result", result);
    set_entry(report, "spe", filled(record.index));
    set_entry(report, "isolated", filled(record.isolated));
    OwnedRef flagged = as_bytes(record.flagged);
    set_entry(report, "flagged", flagged);
    OwnedRef accepted = as_bytes(record.accepted);
    set_entry(report, "accepted_size", accepted);
    OwnedRef detected = as_int(record.detected);
    OwnedRef rod_n = as_int(record.rod_n);
    OwnedRef counts = make_tuple(filled(record.faulty_isolated), filled(record.fault_free_isolated),
                                 filled(record.faulty_entries), filled(record.fault_free_entries),
                                 filled(record.faulty_samples), detected, rod_n);
    set_entry(report, "counts", counts);
    return report;
}

}  // namespace

PyObject* evaluate_with_report(BorrowedRef globals, BorrowedRef fault_sample,
                               BorrowedRef fault_magnitude, BorrowedRef model) noexcept {
    OwnedRef report;
    const bool succeeded = run_guarded([&] {
        Diagnostics record;
        OwnedRef result = OwnedRef::consume(
            evaluate_with_diagnostics(globals, fault_sample, fault_magnitude, model, record));
        report = build_report(record, std::move(result));
    });
    return succeeded ? report.release() : nullptr;
}

}  // namespace evaluation
}  // namespace qova
