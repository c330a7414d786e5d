// Initialisation of the module `QOVA_RB`: the interpreter calls
// PyInit_QOVA_RB, the only exported symbol, when the module is imported.
#include "evaluation/direct/numpy_interface.hpp"
#include "module/function_object.hpp"
#include "module/source_lines.hpp"
#include "module/version_check.hpp"
#include "runtime/constants.hpp"
#include "runtime/export.hpp"
#include "runtime/py_ref.hpp"
#include "runtime/traceback.hpp"

namespace qova {

namespace {

constexpr const char* kModuleName = "QOVA_RB";

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no doc string
    -1,       // process-wide state, single-phase initialisation
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// `import name`: absolute, with the module namespace as globals, fresh
// locals and an empty from-list; binds what the import returns.
void import_module(BorrowedRef namespace_dict, const char* module, const char* bound_as) {
    OwnedRef name = OwnedRef::consume(PyUnicode_FromString(module));
    OwnedRef locals = OwnedRef::consume(PyDict_New());
    OwnedRef from_list = OwnedRef::consume(PyList_New(0));
    OwnedRef imported = OwnedRef::consume(PyImport_ImportModuleLevelObject(
        name.get(), namespace_dict.get(), locals.get(), from_list.get(), 0));
    require_success(PyDict_SetItemString(namespace_dict.get(), bound_as, imported.get()));
}

// `from module import attribute`, binding the attribute under its own name.
void import_from(BorrowedRef namespace_dict, BorrowedRef module_and_attribute) {
    OwnedRef locals = OwnedRef::consume(PyDict_New());
    OwnedRef from_list = OwnedRef::consume(PyList_New(0));
    require_success(PyList_Append(from_list.get(), module_and_attribute.get()));
    OwnedRef imported = OwnedRef::consume(PyImport_ImportModuleLevelObject(
        module_and_attribute.get(), namespace_dict.get(), locals.get(), from_list.get(), 0));
    PyObject* value = PyObject_GetAttr(imported.get(), module_and_attribute.get());
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_error(PyExc_ImportError, "cannot import name %S", module_and_attribute.get());
        }
        throw PyErrOccurred();
    }
    OwnedRef attribute = OwnedRef::consume(value);
    require_success(
        PyDict_SetItem(namespace_dict.get(), module_and_attribute.get(), attribute.get()));
}

// Puts the module into sys.modules unless the name is taken; true when this
// call made the entry.
bool enter_into_module_table(BorrowedRef module) {
    BorrowedRef modules = PyImport_GetModuleDict();
    BorrowedRef existing = PyDict_GetItemWithError(modules.get(), constants.str_QOVA_RB.get());
    if (existing) {
        return false;
    }
    if (PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    require_success(PyDict_SetItem(modules.get(), constants.str_QOVA_RB.get(), module.get()));
    return true;
}

// Sets the pending error of a clean-up again, with the import's error as its
// context, as Python reports an error raised while another is handled.
void raise_in_context(SavedError& import_error) noexcept {
    SavedError cleanup;
    cleanup.normalize();
    import_error.normalize();
    BorrowedRef context = import_error.value();
    if (cleanup.value() && context && cleanup.value().get() != context.get()) {
        Py_INCREF(context.get());
        PyException_SetContext(cleanup.value().get(), context.get());  // steals
    }
    cleanup.restore();
}

// A failed import must not leave its half-built module behind, or the next
// import would hand it out without running the initialisation again. When
// sys.modules cannot be looked up or changed (a key whose comparison fails),
// that error is raised, with the import's error as its context.
void leave_module_table(BorrowedRef module) noexcept {
    SavedError import_error;
    BorrowedRef modules = PyImport_GetModuleDict();
    BorrowedRef entry = PyDict_GetItemWithError(modules.get(), constants.str_QOVA_RB.get());
    if (!entry && PyErr_Occurred()) {
        raise_in_context(import_error);
        return;
    }
    if (entry.get() == module.get() &&
        PyDict_DelItem(modules.get(), constants.str_QOVA_RB.get()) < 0) {
        raise_in_context(import_error);
        return;
    }
    import_error.restore();
}

void execute_module_body(BorrowedRef module, BorrowedRef namespace_dict, int& line,
                         bool& entered_module_table) {
    line = kLineModuleSetup;
    require_success(PyDict_SetItemString(namespace_dict.get(), "__builtins__",
                                         builtins_module().get()));
    create_value_constants();
    entered_module_table = enter_into_module_table(module);
    bind_builtins();
    create_call_constants();
    prepare_function_type();

    line = kLineImportNumpy;
    import_module(namespace_dict, "numpy", "np");
    line = kLineImportTime;
    import_module(namespace_dict, "time", "time");
    line = kLineImportFit;
    import_from(namespace_dict, constants.str_QOVA_Fit);
    line = kLineImportItertools;
    import_module(namespace_dict, "itertools", "itertools");
    // NumPy's and itertools' functions as they are now, before any caller
    // could replace one: the direct computations stand for these only.
    evaluation::numpy_interface_ready();
    line = kLineImportDerivative;
    import_from(namespace_dict, constants.str_QOVA_Derivative);

    line = kLineFunctionDefinition;
    OwnedRef function = create_function(namespace_dict);
    require_success(PyDict_SetItem(namespace_dict.get(), constants.str_QOVA_RB.get(), function.get()));

    line = kLineTestDict;
    OwnedRef test_dict = OwnedRef::consume(PyDict_New());
    require_success(PyDict_SetItem(namespace_dict.get(), constants.str_test_attr.get(), test_dict.get()));
}

// Throws for a null result of the module's creation: with the exception it
// set, or ImportError "init QOVA_RB" when it set none.
void require_created(PyObject* result) {
    if (result != nullptr) {
        return;
    }
    if (!PyErr_Occurred()) {
        raise_error(PyExc_ImportError, "init QOVA_RB");
    }
    throw PyErrOccurred();
}

// A new module object and its namespace (borrowed from the module).
OwnedRef create_module(BorrowedRef& namespace_dict) {
    PyObject* created = PyModule_Create2(&module_definition, PYTHON_API_VERSION);
    require_created(created);
    OwnedRef module = OwnedRef::consume(created);
    PyObject* dict = PyModule_GetDict(module.get());
    require_created(dict);
    namespace_dict = dict;
    return module;
}

PyObject* initialise() noexcept {
    OwnedRef module;
    BorrowedRef namespace_dict;  // set once the module exists; then the body runs
    int line = kLineModuleSetup;
    bool entered_module_table = false;
    const bool initialised = run_guarded([&] {
        require_success(check_interpreter_version());
        module = create_module(namespace_dict);
        execute_module_body(module, namespace_dict, line, entered_module_table);
    });
    if (!initialised) {
        // Failures of the module's statements get their entry; the version
        // check and the module object's creation are the interpreter's own.
        if (namespace_dict) {
            add_traceback_entry(EntryName::kInitialisation, line, namespace_dict);
        }
        if (entered_module_table) {
            leave_module_table(module);
        }
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace qova

QOVA_MODULE_INIT(QOVA_RB) { return qova::initialise(); }
