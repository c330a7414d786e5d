#include "diagnostics/diagnose.hpp"

#include <vector>

#include "evaluation/diagnostics.hpp"
#include "evaluation/evaluate.hpp"

namespace qova {
namespace diagnostics {

const char* const kDiagnoseDoc =
    "diagnose(namespace, fault_sample, fault_magnitude, model) -> dict\n"
    "\n"
    "Evaluates the batch as QOVA_RB does, with module-level names looked up in\n"
    "`namespace`, and returns a dict: 'result' (the five-item tuple), 'spe'\n"
    "(the vector of squared prediction errors), 'isolated', 'flagged' (one\n"
    "byte per sample), 'accepted_size' (one native Py_ssize_t per sample, 0\n"
    "for none) and 'counts' (faulty and isolated, fault-free and isolated,\n"
    "faulty entries, fault-free entries, faulty samples, detected, rod_n).";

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
        PyErr_SetString(PyExc_SystemError, "diagnose: the run left its record incomplete");
        throw PyErrOccurred();
    }
    return BorrowedRef(slot.get());
}

OwnedRef build_report(const evaluation::Diagnostics& record, OwnedRef result) {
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

PyObject* diagnose(PyObject* /*self*/, PyObject* args) noexcept {
    PyObject* namespace_dict = nullptr;  // borrowed from the argument tuple
    PyObject* fault_sample = nullptr;
    PyObject* fault_magnitude = nullptr;
    PyObject* model = nullptr;
    if (!PyArg_ParseTuple(args, "O!OOO:diagnose", &PyDict_Type, &namespace_dict, &fault_sample,
                          &fault_magnitude, &model)) {
        return nullptr;
    }
    OwnedRef report;
    const bool succeeded = run_guarded([&] {
        evaluation::Diagnostics record;
        OwnedRef result = OwnedRef::consume(evaluation::evaluate_with_diagnostics(
            namespace_dict, fault_sample, fault_magnitude, model, record));
        report = build_report(record, std::move(result));
    });
    return succeeded ? report.release() : nullptr;
}

}  // namespace diagnostics
}  // namespace qova
