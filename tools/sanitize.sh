#!/usr/bin/env bash
# Builds the native module with AddressSanitizer and UndefinedBehaviorSanitizer
# into a throwaway virtual environment and runs the whole test suite under
# them. Any sanitizer report, in the test process or in a subprocess it
# starts, fails the run.
#   bash tools/sanitize.sh [PYTHON] [pytest arguments...]
# Needs gcc with libasan and libubsan (Debian: gcc, libasan8, libubsan1).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tools/pip_pins.sh"
source "$here/tools/rooms.sh"
python="${1:-python3}"
[ $# -gt 0 ] && shift

work="$(mktemp -d "${TMPDIR:-/tmp}/qova-sanitize.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Build from a copy: an in-tree build would reuse objects compiled without
# the sanitizers, and other builds of the tree must not see ours.
mkdir "$work/src" "$work/reports"
bash "$here/tools/copy_tree.sh" "$work/src"

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --upgrade "$(pip_spec "$(python_version "$python")")"

sanitizers="address,undefined"
# No recovery: the first undefined behaviour aborts with its stack.
flags="-fsanitize=$sanitizers -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
# setuptools compiles C++ with CXXFLAGS (and C with CFLAGS): both get them.
CC="${CC:-gcc}" CXX="${CXX:-g++}" CFLAGS="$flags" CXXFLAGS="$flags" \
    LDFLAGS="-fsanitize=$sanitizers" \
    "$work/venv/bin/python" -m pip install --quiet --no-cache-dir "$work/src[test,plot]"

# A build that silently dropped the flags would prove nothing, and linking the
# runtimes proves nothing either: every extension must call into them.
# Found by name, not imported: an instrumented library loads only after the
# runtime, preloaded below.
platlib="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
libraries=("$platlib"/QOVA_RB.*.so "$platlib"/qova/_diagnostics.*.so "$platlib"/qova/_search.*.so "$platlib"/qova/_kernels.*.so)
for library in "${libraries[@]}"; do
    [ -f "$library" ] || { echo "not built: $library" >&2; exit 2; }
    nm -D --undefined-only "$library" | grep -q __asan_report \
        || { echo "$library is not instrumented by ASan" >&2; exit 2; }
    nm -D --undefined-only "$library" | grep -q __ubsan_handle \
        || { echo "$library is not instrumented by UBSan" >&2; exit 2; }
done

libasan="$(${CC:-gcc} -print-file-name=libasan.so)"
libstdcxx="$(${CXX:-g++} -print-file-name=libstdc++.so)"
for library in "$libasan" "$libstdcxx"; do
    [ -f "$library" ] || { echo "not found: $library" >&2; exit 2; }
done

# The interpreter is not built with ASan, so its runtime must come first,
# and the C++ runtime with it: ASan wraps the throwing of C++ exceptions,
# which the module uses to unwind, only if that runtime is there at start.
# PYTHONMALLOC=malloc hands every object allocation to ASan's allocator, so a
# reference released once too often shows as a use after free. The
# interpreter does not free everything at exit: leak detection is off.
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$work/reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/reports/ubsan"

cd "$work/src"
status=0
run_rooms "$work/venv/bin/python" "$@" || status=$?
unset LD_PRELOAD

if compgen -G "$work/reports/*" >/dev/null; then
    echo "== sanitizer reports" >&2
    cat "$work/reports/"* >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "test suite failed under the sanitizers (status $status)" >&2
    exit "$status"
fi
echo "sanitizers: no report"
