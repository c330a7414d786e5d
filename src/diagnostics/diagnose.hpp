// The package's per-sample front end to the engine of the loaded QOVA_RB.
#ifndef QOVA_DIAGNOSTICS_DIAGNOSE_HPP
#define QOVA_DIAGNOSTICS_DIAGNOSE_HPP

#include "runtime/py_ref.hpp"

namespace qova {
namespace diagnostics {

// diagnose(function, fault_sample, fault_magnitude, model) -> dict
//
// `function` is QOVA_RB.QOVA_RB; the engine runs on its `__globals__`, the
// namespace of the imported QOVA_RB module, which it reads and never writes.
PyObject* diagnose(PyObject* self, PyObject* args) noexcept;

extern const char* const kDiagnoseDoc;

}  // namespace diagnostics
}  // namespace qova

#endif  // QOVA_DIAGNOSTICS_DIAGNOSE_HPP
