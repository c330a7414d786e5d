#!/usr/bin/env bash
# Builds and installs the project into a fresh virtual environment of the
# given interpreter (default: python3) and runs the test suite there, one
# pytest process per room (tools/rooms.sh); the run fails if any room fails.
#   bash tools/test.sh [PYTHON] [pytest arguments...]
# Options go to every room. Name a room, or files in it, to run only that:
#   bash tools/test.sh python3 -x -q tests/module
#   bash tools/test.sh python3 tests/module/test_binding.py -k keyword
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tools/pip_pins.sh"
source "$here/tools/rooms.sh"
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
# The typing check runs where a type checker that reads NumPy's own types
# installs; elsewhere it is skipped.
case "$version" in
    3.6 | 3.7 | 3.8) ;;
    *) "$venv/bin/python" -m pip install --quiet mypy \
           || echo "mypy did not install: the typing check is skipped" >&2 ;;
esac
cd "$here"
echo "== CPython $version"

run_rooms "$venv/bin/python" "$@"
