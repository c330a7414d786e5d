// `diagnose`, the per-sample front end: it runs the engine of the loaded
// QOVA_RB through the table that QOVA_RB's function type carries, so that it
// sees exactly what QOVA_RB sees (evaluation/engine_api.hpp).
#include "diagnostics/diagnose.hpp"

#include "evaluation/engine_api.hpp"

namespace qova {
namespace diagnostics {

const char* const kDiagnoseDoc =
    "diagnose($module, function, fault_sample, fault_magnitude, model,\n"
    "         names=None, /)\n"
    "--\n"
    "\n"
    "Evaluates the batch as function(fault_sample, fault_magnitude, model)\n"
    "does, where `function` is QOVA_RB.QOVA_RB, with the same engine and\n"
    "module-level names (or those of the dict `names`, such as a copy of the\n"
    "module's namespace with other model functions), and returns a dict: 'result' (the five-item tuple),\n"
    "'spe' (the vector of squared prediction errors), 'isolated', 'flagged'\n"
    "(one byte per sample), 'accepted_size' (one native Py_ssize_t per\n"
    "sample, 0 for none) and 'counts' (faulty and isolated, fault-free and\n"
    "isolated, faulty entries, fault-free entries, faulty samples, detected,\n"
    "rod_n). TypeError when `function` is anything else.";

namespace {

[[noreturn]] void raise_not_the_function(BorrowedRef function) {
    raise_error(PyExc_TypeError,
                "diagnose() argument 1 must be the function QOVA_RB.QOVA_RB, not %.200s",
                Py_TYPE(function.get())->tp_name);
}

// The table's key in the type's dict, made on first use.
BorrowedRef engine_attribute() {
    static ImmortalRef key;
    if (!key) {
        key.keep(OwnedRef::consume(PyUnicode_InternFromString(kEngineAttribute)));
    }
    return key;
}

// The engine table of the library that defined `function`'s type.
const QovaEngineApi& engine_of(BorrowedRef function) {
    // The type's own dict, read without an attribute look-up, so that no
    // descriptor runs; static types of the interpreter itself may have none
    // here. A key whose comparison with the name fails fails the look-up,
    // with its own error.
    BorrowedRef type_dict = Py_TYPE(function.get())->tp_dict;
    if (!type_dict) {
        raise_not_the_function(function);
    }
    BorrowedRef capsule = PyDict_GetItemWithError(type_dict.get(), engine_attribute().get());
    if (!capsule && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    if (!capsule || !PyCapsule_IsValid(capsule.get(), kEngineCapsuleName)) {
        raise_not_the_function(function);
    }
    const auto* api =
        static_cast<const QovaEngineApi*>(PyCapsule_GetPointer(capsule.get(), kEngineCapsuleName));
    if (api == nullptr) {
        throw PyErrOccurred();
    }
    if (api->abi_version != kEngineAbiVersion) {
        raise_error(PyExc_ImportError,
                    "QOVA_RB's engine interface is version %lu, this front end needs %lu: "
                    "rebuild both from the same sources",
                    api->abi_version, kEngineAbiVersion);
    }
    return *api;
}

}  // namespace

PyObject* diagnose(PyObject* /*self*/, PyObject* args) noexcept {
    OwnedRef report;
    const bool succeeded = run_guarded([&] {
        PyObject* function = nullptr;  // all borrowed from the argument tuple
        PyObject* fault_sample = nullptr;
        PyObject* fault_magnitude = nullptr;
        PyObject* model = nullptr;
        PyObject* names = Py_None;
        if (!PyArg_ParseTuple(args, "OOOO|O:diagnose", &function, &fault_sample,
                              &fault_magnitude, &model, &names)) {
            throw PyErrOccurred();
        }
        if (names != Py_None && !PyDict_Check(names)) {
            raise_error(PyExc_TypeError, "diagnose() argument 5 must be a dict or None, not %.200s",
                        Py_TYPE(names)->tp_name);
        }
        const QovaEngineApi& engine = engine_of(function);
        report = OwnedRef::consume(engine.report(function, names == Py_None ? nullptr : names,
                                                 fault_sample, fault_magnitude, model));
    });
    return succeeded ? report.release() : nullptr;
}

}  // namespace diagnostics
}  // namespace qova
