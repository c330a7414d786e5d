#include "module/version_check.hpp"

#include "runtime/py_ref.hpp"

#include <cstdio>
#include <cstring>

namespace qova {

namespace {

constexpr std::size_t kVersionBuffer = 16;
constexpr std::size_t kMessageBuffer = 200;

// "major.minor" of a version string such as "3.12.1 (main, ...)".
void major_minor(const char* version, char (&out)[kVersionBuffer]) {
    std::size_t length = 0;
    int dots = 0;
    while (version[length] != '\0' && length + 1 < kVersionBuffer) {
        const char c = version[length];
        if (c == '.') {
            if (++dots == 2) {
                break;
            }
        } else if (c < '0' || c > '9') {
            break;
        }
        out[length] = c;
        ++length;
    }
    out[length] = '\0';
}

}  // namespace

int check_interpreter_version() noexcept {
    char built_for[kVersionBuffer];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char running[kVersionBuffer];
    major_minor(Py_GetVersion(), running);
    if (std::strcmp(built_for, running) == 0) {
        return 0;
    }
    char message[kMessageBuffer];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built_for, "QOVA_RB", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

}  // namespace qova
