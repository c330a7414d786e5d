#include "module/function_object.hpp"

#include <structmember.h>

#include "evaluation/engine_api.hpp"
#include "evaluation/evaluate.hpp"
#include "evaluation/report.hpp"
#include "module/binder.hpp"
#include "module/source_lines.hpp"
#include "runtime/compat.hpp"
#include "runtime/constants.hpp"
#include "runtime/traceback.hpp"

namespace qova {

namespace {

constexpr const char* kDocString =
    "\n"
    "    :param fault_sample:\n"
    "    :param fault_magnitude:\n"
    "    :param model:\n"
    "    :return:\n"
    "    ";

struct FunctionObject {
    PyObject_HEAD
    PyObject* globals;
    PyObject* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weak_references;
};

ImmortalRef function_code;  // the shared `__code__`, made once

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* function = as_function(self);
    BoundArguments bound;
    if (!run_guarded([&] { bound = bind_arguments(args, kwargs); })) {
        add_traceback_entry(EntryName::kFunction, kLineFunctionDefinition, function->globals);
        return nullptr;
    }
    return evaluation::evaluate(function->globals, bound[0], bound[1], bound[2]);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* function = as_function(self);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module_name);
    Py_VISIT(function->doc);
    Py_VISIT(function->annotations);
    Py_VISIT(function->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module_name);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Bound as a method when stored on a class, as a Python function would be.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* get_none(PyObject* /*self*/, void* /*closure*/) { Py_RETURN_NONE; }

// Pickled and copied by reference, as Python functions are: the name under
// which pickle finds the function in its module.
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) {
    PyObject* qualname = as_function(self)->qualname;  // borrowed, kept by the function
    Py_INCREF(qualname);
    return qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {const_cast<char*>("__code__"), T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(FunctionObject, module_name), READONLY, nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {const_cast<char*>("__annotations__"), T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    // No defaults: all three parameters are required.
    {const_cast<char*>("__defaults__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__kwdefaults__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__closure__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

void fill_function_type() {
    PyTypeObject& type = function_type;
    type.tp_name = "QOVA_RB.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_repr = function_repr;
    type.tp_call = function_call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "A function of a native module, introspectable as a Python function.";
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(FunctionObject, weak_references);
    type.tp_members = function_members;
    type.tp_methods = function_methods;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_descr_get;
    type.tp_dictoffset = offsetof(FunctionObject, dict);
}

// The code information that introspection reads: the source file, the
// function name, the definition line and the three parameters.
OwnedRef build_function_code() {
    OwnedRef varnames =
        make_tuple(constants.str_fault_sample, constants.str_fault_magnitude, constants.str_model);
    return compat::function_code(kParameterCount, varnames, "QOVA_RB.py", "QOVA_RB",
                                 kLineFunctionDefinition);
}

extern "C" {

// The engine's entry for front ends in other libraries (evaluation/engine_api.hpp).
static PyObject* report_for_function(PyObject* function, PyObject* names,
                                     PyObject* fault_sample, PyObject* fault_magnitude,
                                     PyObject* model) noexcept {
    OwnedRef globals;
    const bool is_function = run_guarded([&] {
        if (Py_TYPE(function) != &function_type) {
            raise_error(PyExc_TypeError, "expected the function QOVA_RB.QOVA_RB, not %.200s",
                        Py_TYPE(function)->tp_name);
        }
        if (names != nullptr && !PyDict_Check(names)) {
            raise_error(PyExc_TypeError, "the names must be a dict, not %.200s",
                        Py_TYPE(names)->tp_name);
        }
        // Held for the run: nothing else the engine calls keeps the function.
        globals = OwnedRef::share(names != nullptr ? names : as_function(function)->globals);
        if (!globals) {
            raise_error(PyExc_TypeError, "the function QOVA_RB.QOVA_RB has been cleared");
        }
    });
    return is_function
               ? evaluation::evaluate_with_report(globals, fault_sample, fault_magnitude, model)
               : nullptr;
}

}  // extern "C"

const QovaEngineApi engine_api = {kEngineAbiVersion, report_for_function};

// Puts the engine's table on the function type, once.
void publish_engine() {
    BorrowedRef type_dict = function_type.tp_dict;  // the type's own, kept by it
    OwnedRef key = OwnedRef::consume(PyUnicode_FromString(kEngineAttribute));
    if (PyDict_GetItemWithError(type_dict.get(), key.get()) != nullptr) {
        return;
    }
    if (PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    OwnedRef capsule = OwnedRef::consume(PyCapsule_New(
        const_cast<QovaEngineApi*>(&engine_api), kEngineCapsuleName, nullptr));
    require_success(PyDict_SetItem(type_dict.get(), key.get(), capsule.get()));
    PyType_Modified(&function_type);
}

}  // namespace

void prepare_function_type() {
    if (function_type.tp_name == nullptr) {
        fill_function_type();
    }
    if (!(function_type.tp_flags & Py_TPFLAGS_READY)) {
        require_success(PyType_Ready(&function_type));
    }
    publish_engine();
    if (!function_code) {
        function_code.keep(build_function_code());
    }
}

OwnedRef create_function(BorrowedRef globals) {
    OwnedRef doc = OwnedRef::consume(PyUnicode_FromString(kDocString));
    OwnedRef annotations = OwnedRef::consume(PyDict_New());
    OwnedRef self = OwnedRef::consume(reinterpret_cast<PyObject*>(
        PyObject_GC_New(FunctionObject, &function_type)));
    FunctionObject* function = as_function(self.get());
    function->globals = OwnedRef::share(globals).release();
    function->code = OwnedRef::share(function_code).release();
    function->name = OwnedRef::share(constants.str_QOVA_RB).release();
    function->qualname = OwnedRef::share(constants.str_QOVA_RB).release();
    function->module_name = OwnedRef::share(constants.str_QOVA_RB).release();
    function->doc = doc.release();
    function->annotations = annotations.release();
    function->dict = nullptr;
    function->weak_references = nullptr;
    PyObject_GC_Track(self.get());
    return self;
}

}  // namespace qova
