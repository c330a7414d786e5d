#include "runtime/traceback.hpp"

#include <array>

#include "runtime/compat.hpp"

namespace qova {

namespace {

constexpr const char* kSourceFile = "QOVA_RB.py";
constexpr const char* kFunctionEntryName = "QOVA_RB.QOVA_RB";
constexpr const char* kInitialisationEntryName = "init QOVA_RB";

// Source lines of the module are small numbers; code objects are built once
// per name and line and kept for the life of the process.
constexpr int kMaxCachedLine = 127;
using CodeCache = std::array<ImmortalRef, kMaxCachedLine + 1>;
CodeCache function_codes;
CodeCache initialisation_codes;

// An empty code object whose first line is the reporting line: the frame's
// line, derived from it, is the line on every interpreter version. Null, with
// the new exception set, when it could not be built.
OwnedRef build_code(EntryName name, int line) {
    const char* function_name =
        name == EntryName::kFunction ? kFunctionEntryName : kInitialisationEntryName;
    return OwnedRef::consume_or_null(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, function_name, line)));
}

// The cached code object for the entry, or a new one; null with a new
// exception set (and the pending one dropped) when it could not be built.
OwnedRef code_for(EntryName name, int line) {
    CodeCache& cache = name == EntryName::kFunction ? function_codes : initialisation_codes;
    const bool cacheable = line >= 0 && line <= kMaxCachedLine;
    if (cacheable && cache[static_cast<std::size_t>(line)]) {
        return OwnedRef::share(cache[static_cast<std::size_t>(line)]);
    }
    // Building the code object must not see the pending exception; it is put
    // back once the object exists.
    SavedError pending;
    OwnedRef code = build_code(name, line);
    if (!code) {
        return code;
    }
    pending.restore();
    // Building can run the garbage collector, and with it code that fails
    // in this module and fills the same slot: keep the first one.
    if (cacheable) {
        cache[static_cast<std::size_t>(line)].keep(OwnedRef::share(code));
    }
    return code;
}

}  // namespace

void add_traceback_entry(EntryName name, int line, BorrowedRef globals) noexcept {
    OwnedRef code = code_for(name, line);
    if (!code) {
        return;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                       globals.get(), nullptr);
    OwnedRef owned_frame = OwnedRef::consume_or_null(reinterpret_cast<PyObject*>(frame));
    if (!owned_frame) {
        return;
    }
    compat::set_frame_line(frame, line);
    PyTraceBack_Here(frame);
}

}  // namespace qova
