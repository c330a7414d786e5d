// Initialisation of `qova._diagnostics`, the package's per-sample front end:
// the interpreter calls PyInit__diagnostics on import. It holds no engine of
// its own, hence no process-wide state to make.
#include "diagnostics/diagnose.hpp"
#include "runtime/export.hpp"

namespace qova {
namespace diagnostics {

namespace {

PyMethodDef diagnostics_methods[] = {
    {"diagnose", reinterpret_cast<PyCFunction>(diagnose), METH_VARARGS, kDiagnoseDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef diagnostics_definition = {
    PyModuleDef_HEAD_INIT,
    "qova._diagnostics",
    "The engine of the loaded QOVA_RB, reporting per sample.",
    -1,
    diagnostics_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initialise() noexcept { return PyModule_Create2(&diagnostics_definition, PYTHON_API_VERSION); }

}  // namespace

}  // namespace diagnostics
}  // namespace qova

QOVA_MODULE_INIT(_diagnostics) { return qova::diagnostics::initialise(); }
