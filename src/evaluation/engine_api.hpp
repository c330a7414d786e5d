// The engine as another extension module reaches it. QOVA_RB's function type
// carries a capsule holding one EngineApi table; a front end built as its own
// shared library runs the engine through it, so every process has one engine
// with one set of constants, bound builtins, NumPy interface and traceback
// caches: those of the loaded QOVA_RB. Only C crosses the library boundary:
// a plain struct, an ABI version number and functions with C linkage that
// report failure as a set Python exception.
#ifndef QOVA_EVALUATION_ENGINE_API_HPP
#define QOVA_EVALUATION_ENGINE_API_HPP

#include "runtime/py_ref.hpp"

extern "C" {

// Runs the engine on `function.__globals__`, where `function` is QOVA_RB's
// published function, or on `names` when that is not null (a dict holding
// the names the body looks up, such as a worker's copy of the module's
// namespace with other model functions), and returns a new reference to the
// report dict (see evaluation/report.hpp), or null with an exception set:
// TypeError when `function` is anything else, otherwise what QOVA_RB raises
// for the same arguments, with the same traceback entry.
typedef PyObject* (*QovaEngineReport)(PyObject* function, PyObject* names,
                                      PyObject* fault_sample, PyObject* fault_magnitude,
                                      PyObject* model);

struct QovaEngineApi {
    unsigned long abi_version;  // kEngineAbiVersion of the library that filled it
    QovaEngineReport report;
};

}  // extern "C"

namespace qova {

// Raised whenever the table's layout or a function's meaning changes.
constexpr unsigned long kEngineAbiVersion = 2;
// The capsule's name, checked on every use, and its key in the type's dict.
constexpr const char* kEngineCapsuleName = "QOVA_RB.engine";
constexpr const char* kEngineAttribute = "__qova_engine__";

}  // namespace qova

#endif  // QOVA_EVALUATION_ENGINE_API_HPP
