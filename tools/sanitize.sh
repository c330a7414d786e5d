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
    # read whole first: grep -q leaving a pipe early would fail nm, and so
    # the pipeline, whenever the list outgrows the pipe
    symbols="$(nm -D --undefined-only "$library")"
    grep -q __asan_report <<<"$symbols" \
        || { echo "$library is not instrumented by ASan" >&2; exit 2; }
    grep -q __ubsan_handle <<<"$symbols" \
        || { echo "$library is not instrumented by UBSan" >&2; exit 2; }
done

libasan="$(${CC:-gcc} -print-file-name=libasan.so)"
libubsan="$(${CC:-gcc} -print-file-name=libubsan.so)"
libstdcxx="$(${CXX:-g++} -print-file-name=libstdc++.so)"
for library in "$libasan" "$libubsan" "$libstdcxx"; do
    [ -f "$library" ] || { echo "not found: $library" >&2; exit 2; }
done

# The interpreter is not built with ASan, so its runtime must come first,
# and the C++ runtime with it: ASan wraps the throwing of C++ exceptions,
# which the module uses to unwind, only if that runtime is there at start.
# PYTHONMALLOC=malloc hands every object allocation to ASan's allocator, so a
# reference released once too often shows as a use after free. The
# interpreter does not free everything at exit: leak detection is off.
# UBSan beside ASan leaves its log_path to ASan and writes to stderr, where
# pytest's capture loses it with the aborted process: every interpreter of
# this environment names UBSan's report path itself, from
# QOVA_UBSAN_REPORTS, before anything it runs can reach undefined behaviour.
cat >"$platlib/sitecustomize.py" <<'PYTHON'
import ctypes
import os

if os.environ.get("QOVA_UBSAN_REPORTS"):
    ctypes.CDLL(os.environ["QOVA_UBSAN_LIBRARY"]).__sanitizer_set_report_path(
        os.environ["QOVA_UBSAN_REPORTS"].encode())
PYTHON
export LD_PRELOAD="$libasan $libubsan $libstdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$work/reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QOVA_UBSAN_LIBRARY="$libubsan" QOVA_UBSAN_REPORTS="$work/reports/ubsan"

# Each probe must be reported, by the sanitizer it is meant for, where the
# reports of the suite are looked for.
${CXX:-g++} $flags -shared -fPIC -o "$work/probe.so" "$here/tools/sanitizer_probe.cpp"
for probe in "heap_overflow heap-buffer-overflow asan" \
             "signed_overflow signed.integer.overflow ubsan"; do
    read -r name report sanitizer <<<"$probe"
    mkdir "$work/probe-$name"
    # it aborts, as it should: the subshell (which the list keeps from
    # exec'ing python) keeps the shell's word of it
    (ASAN_OPTIONS="${ASAN_OPTIONS/$work\/reports/$work/probe-$name}" \
     QOVA_UBSAN_REPORTS="$work/probe-$name/ubsan" \
        "$work/venv/bin/python" -c 'import ctypes, sys
getattr(ctypes.CDLL(sys.argv[1]), "qova_probe_" + sys.argv[2])(4)' \
        "$work/probe.so" "$name" || exit 1) >/dev/null 2>&1 || true
    if ! cat "$work/probe-$name/$sanitizer".* 2>/dev/null | grep -Eq "$report"; then
        echo "the sanitizers did not report the probe's $name" >&2
        exit 2
    fi
done
echo "sanitizers: both probes reported"

# The suite runs from the copy: the Tennessee Eastman files stay where the
# tree's own tests find them.
if [ -z "${QOVA_TEP_DIR:-}" ] && [ -d "$here/../shared/data/tep" ]; then
    export QOVA_TEP_DIR="$(cd "$here/../shared/data/tep" && pwd)"
fi

# Workers start by spawning: a worker forked from a parent with threads can
# inherit a lock of the instrumented allocator held by one of them.
export QOVA_START_METHOD=spawn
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
