// Initialisation of `qova._native`, the package's private front end to the
// evaluation engine: the interpreter calls PyInit__native on import.
#include "diagnostics/diagnose.hpp"
#include "module/constants.hpp"
#include "module/py_ref.hpp"

namespace qova {
namespace diagnostics {

namespace {

PyMethodDef native_methods[] = {
    {"diagnose", reinterpret_cast<PyCFunction>(diagnose), METH_VARARGS, kDiagnoseDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_definition = {
    PyModuleDef_HEAD_INIT,
    "qova._native",
    "The evaluation engine of QOVA_RB, reporting per sample.",
    -1,
    native_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initialise() noexcept {
    // The engine's identifiers, numbers and builtins, made once per process.
    const bool ready = run_guarded([] {
        create_value_constants();
        bind_builtins();
        create_call_constants();
    });
    if (!ready) {
        return nullptr;
    }
    return PyModule_Create2(&native_definition, PYTHON_API_VERSION);
}

}  // namespace

}  // namespace diagnostics
}  // namespace qova

#if defined(_WIN32)
PyMODINIT_FUNC PyInit__native(void)
#else
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void)
#endif
{
    return qova::diagnostics::initialise();
}
