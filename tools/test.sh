#!/usr/bin/env bash
# Builds and installs the project into a fresh virtual environment of the
# given interpreter (default: python3) and runs the test suite there, one
# pytest process per room:
#   tests/module   QOVA_RB itself, bound to the linear test model
#   tests/package  the qova package, with its reference models
# QOVA_RB binds its model functions once per process, so the rooms never
# share one. The run fails if either room fails; both always run.
#   bash tools/test.sh [PYTHON] [pytest arguments...]
# Arguments are passed to both rooms. To run one room, name it (or files in
# it) and only that room runs:
#   bash tools/test.sh python3 -x -q tests/module
#   bash tools/test.sh python3 tests/module/test_binding.py -k keyword
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tools/pip_pins.sh"
python="${1:-python3}"
[ $# -gt 0 ] && shift
version="$(python_version "$python")"
venv="${QOVA_VENV_DIR:-$here/.venv-test}/py$version"

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade "$(pip_spec "$version")"
source_copy="$(mktemp -d)"
trap 'rm -rf "$source_copy"' EXIT
bash "$here/tools/copy_tree.sh" "$source_copy"
# dask.distributed installs on every CPython from 3.6 on (each gets the newest
# release that supports it), so the Dask backend is tested everywhere.
"$venv/bin/python" -m pip install --quiet "$source_copy[test,plot,distributed]"
cd "$here"
echo "== CPython $version"

# A room runs if an argument names a path inside it, or if no argument names
# a path inside any room.
rooms=(tests/module tests/package)
chosen=()
for room in "${rooms[@]}"; do
    for argument in "$@"; do
        case "$argument" in
            "$room" | "$room"/* | ./"$room" | ./"$room"/*) chosen+=("$room"); break ;;
        esac
    done
done
# pytest's status 5 (no test collected) passes a room only when arguments
# were given: a filter may select nothing in one room.
status=0
run_room() {
    local room="$1" code=0
    shift
    echo "== $room"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || code=$?
    if [ "$code" -eq 5 ] && [ "$given" -gt 0 ]; then
        code=0
    fi
    [ "$code" -eq 0 ] || { echo "== $room failed (pytest status $code)" >&2; status=1; }
}
given=$#
if [ ${#chosen[@]} -eq 0 ]; then
    for room in "${rooms[@]}"; do
        run_room "$room" "$room" "$@"
    done
else
    for room in "${chosen[@]}"; do
        # Only this room's own paths, and every option.
        arguments=()
        for argument in "$@"; do
            case "$argument" in
                tests/* | ./tests/*)
                    case "$argument" in
                        "$room" | "$room"/* | ./"$room" | ./"$room"/*) arguments+=("$argument") ;;
                    esac ;;
                *) arguments+=("$argument") ;;
            esac
        done
        run_room "$room" "${arguments[@]}"
    done
fi
exit "$status"
