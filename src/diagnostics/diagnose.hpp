// The private front end that runs the evaluation engine for one batch and
// hands back what it saw per sample besides the five indicators.
#ifndef QOVA_DIAGNOSTICS_DIAGNOSE_HPP
#define QOVA_DIAGNOSTICS_DIAGNOSE_HPP

#include "module/py_ref.hpp"

namespace qova {
namespace diagnostics {

// diagnose(namespace, fault_sample, fault_magnitude, model) -> dict
//
// `namespace` is the dict whose names the body looks up (np, time,
// itertools, QOVA_Fit, QOVA_Derivative): the namespace of the imported
// QOVA_RB module, which it reads and never writes.
PyObject* diagnose(PyObject* self, PyObject* args) noexcept;

extern const char* const kDiagnoseDoc;

}  // namespace diagnostics
}  // namespace qova

#endif  // QOVA_DIAGNOSTICS_DIAGNOSE_HPP
