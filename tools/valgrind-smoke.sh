#!/usr/bin/env bash
# Runs tools/valgrind_smoke.py under valgrind's memcheck and fails on any
# invalid read, write or free, and on any report whose stack passes through
# the native module.
#   bash tools/valgrind-smoke.sh [PYTHON]
# PYTHON must be able to import QOVA_RB (for example the interpreter of a
# virtual environment the project is installed in); without it, the module is
# built with debug information into a throwaway virtual environment.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tools/pip_pins.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/qova-valgrind.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python="${1:-}"
# The module imports its sibling model modules at load, so only its presence
# is checked here; the smoke script puts the test models on the path.
if [ -z "$python" ] || ! "$python" -c 'import importlib.util as u, numpy; assert u.find_spec("QOVA_RB")' 2>/dev/null; then
    mkdir "$work/src"
    bash "$here/tools/copy_tree.sh" "$work/src"
    "${python:-python3}" -m venv "$work/venv"
    "$work/venv/bin/python" -m pip install --quiet --upgrade \
        "$(pip_spec "$(python_version "$work/venv/bin/python")")"
    CFLAGS="-g -O1 -fno-omit-frame-pointer" \
        "$work/venv/bin/python" -m pip install --quiet --no-cache-dir "$work/src[test]"
    python="$work/venv/bin/python"
fi

# Every object on the system allocator, where memcheck sees each block.
# Uninitialised-value checks are off: the interpreter's own integers set them
# off on every run (the origin is always the allocation of a new int inside
# the interpreter), and what is checked here is reads and writes outside
# live blocks.
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=1 --undef-value-errors=no \
    --suppressions="$here/tools/valgrind-python.supp" --num-callers=40 \
    --log-file="$work/memcheck.log" \
    "$python" "$here/tools/valgrind_smoke.py" || status=$?

grep -E "ERROR SUMMARY" "$work/memcheck.log" || true
if grep -q "QOVA_RB" "$work/memcheck.log" || [ "$status" -ne 0 ]; then
    cat "$work/memcheck.log" >&2
    echo "memcheck: reports (status $status)" >&2
    exit 1
fi
echo "memcheck: no invalid read or write"
