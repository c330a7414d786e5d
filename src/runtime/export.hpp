// The one symbol a shared library of this tree exports: its module's
// initialisation function. The build hides every other symbol.
#ifndef QOVA_RUNTIME_EXPORT_HPP
#define QOVA_RUNTIME_EXPORT_HPP

#include "runtime/py_ref.hpp"

#if defined(_WIN32)
#define QOVA_MODULE_INIT(name) PyMODINIT_FUNC PyInit_##name(void)
#else
// Older interpreters' PyMODINIT_FUNC leaves the visibility to the build.
#define QOVA_MODULE_INIT(name) \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)
#endif

#endif  // QOVA_RUNTIME_EXPORT_HPP
