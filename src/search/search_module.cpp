// The extension qova._search: one pass of the exhaustive isolation search of
// one sample at one combination size, for a model that declares its index a
// least-squares residual.  Arguments are read into C++ storage first, so the
// enumeration runs without the GIL.
#include <cstdint>
#include <vector>

#include "runtime/arrays.hpp"
#include "runtime/export.hpp"
#include "runtime/py_ref.hpp"
#include "search/enumeration.hpp"

namespace qova {
namespace search {
namespace {

Problem read_problem(BorrowedRef gram, BorrowedRef b, int n, double base, int size) {
    if (n < 1 || size < 1 || size > n) {
        PyErr_Format(PyExc_ValueError, "need 1 <= size <= n, not size %d of n %d", size, n);
        throw PyErrOccurred();
    }
    Problem problem;
    problem.n = n;
    problem.gram = read_float64_buffer(gram, static_cast<std::size_t>(n) * n, "gram");
    problem.b = read_float64_buffer(b, static_cast<std::size_t>(n), "b");
    problem.base = base;
    return problem;
}

OwnedRef bytes_of(const void* data, std::size_t length) {
    return OwnedRef::consume(
        PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(length)));
}

SizeResult run_unlocked(const Problem& problem, int size, bool record_all,
                        std::vector<double>* values) {
    SizeResult result;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        result = enumerate_size(problem, size, record_all, values);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    Py_END_ALLOW_THREADS
    if (failed) {
        throw std::bad_alloc();
    }
    return result;
}

const char kSizePassDoc[] =
    "size_pass(gram, b, n, base, threshold, margin, size, budget)\n"
    "--\n\n"
    "Enumerates every combination of `size` of the n variables and returns\n"
    "(outcome, best, combos, leaves, suspects): outcome 0 rejected, 1 undecided,\n"
    "2 accepted, 3 cut by the budget (seconds, negative for none), 4 too many\n"
    "entries to recheck; combos the int32 entries to recheck, lexicographic.";

PyObject* size_pass(PyObject* /*module*/, PyObject* args) {
    PyObject* gram = nullptr;  // borrowed from args
    PyObject* b = nullptr;     // borrowed from args
    int n = 0;
    double base = 0.0;
    double threshold = 0.0;
    double margin = 0.0;
    int size = 0;
    double budget = -1.0;
    if (!PyArg_ParseTuple(args, "OOidddid:size_pass", &gram, &b, &n, &base, &threshold, &margin,
                          &size, &budget)) {
        return nullptr;
    }
    OwnedRef out;
    const bool ok = run_guarded([&] {
        Problem problem = read_problem(gram, b, n, base, size);
        problem.threshold = threshold;
        problem.margin = margin;
        problem.budget_seconds = budget;
        const SizeResult result = run_unlocked(problem, size, false, nullptr);
        OwnedRef outcome = OwnedRef::consume(PyLong_FromLong(static_cast<long>(result.outcome)));
        OwnedRef best = OwnedRef::consume(PyFloat_FromDouble(result.best));
        OwnedRef combos =
            bytes_of(result.combos.data(), result.combos.size() * sizeof(std::int32_t));
        OwnedRef leaves = OwnedRef::consume(PyLong_FromUnsignedLongLong(result.leaves));
        OwnedRef suspects = OwnedRef::consume(PyLong_FromUnsignedLongLong(result.suspects));
        out = make_tuple(outcome, best, combos, leaves, suspects);
    });
    return ok ? out.release() : nullptr;
}

const char kSizeValuesDoc[] =
    "size_values(gram, b, n, base, size)\n"
    "--\n\n"
    "Every combination of `size` variables with its native index: (values,\n"
    "combos), float64 and int32 bytes, lexicographic; NaN marks an\n"
    "ill-conditioned combination.";

PyObject* size_values(PyObject* /*module*/, PyObject* args) {
    PyObject* gram = nullptr;  // borrowed from args
    PyObject* b = nullptr;     // borrowed from args
    int n = 0;
    double base = 0.0;
    int size = 0;
    if (!PyArg_ParseTuple(args, "OOidi:size_values", &gram, &b, &n, &base, &size)) {
        return nullptr;
    }
    OwnedRef out;
    const bool ok = run_guarded([&] {
        const Problem problem = read_problem(gram, b, n, base, size);
        std::vector<double> values;
        const SizeResult result = run_unlocked(problem, size, true, &values);
        OwnedRef value_bytes = bytes_of(values.data(), values.size() * sizeof(double));
        OwnedRef combos =
            bytes_of(result.combos.data(), result.combos.size() * sizeof(std::int32_t));
        out = make_tuple(value_bytes, combos);
    });
    return ok ? out.release() : nullptr;
}

PyMethodDef kMethods[] = {
    {"size_pass", size_pass, METH_VARARGS, kSizePassDoc},
    {"size_values", size_values, METH_VARARGS, kSizeValuesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "qova._search",
    "Native enumeration of the exhaustive isolation search for least-squares "
    "residual models.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace search
}  // namespace qova

QOVA_MODULE_INIT(_search) {
    return PyModule_Create(&qova::search::kModule);
}
