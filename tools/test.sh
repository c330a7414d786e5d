#!/usr/bin/env bash
# Builds and installs the project into a fresh virtual environment of the
# given interpreter (default: python3) and runs the test suite there.
#   bash tools/test.sh [PYTHON] [pytest arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${1:-python3}"
[ $# -gt 0 ] && shift
version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
venv="${QOVA_VENV_DIR:-$here/.venv-test}/py$version"

"$python" -m venv --clear "$venv"
# The newest pip that still runs on the interpreter: package indexes without
# Requires-Python data would otherwise offer old interpreters a pip they cannot run.
case "$version" in
    3.6) pip_spec="pip<22" ;;
    3.7) pip_spec="pip<24.1" ;;
    3.8) pip_spec="pip<25.1" ;;
    *) pip_spec="pip" ;;
esac
"$venv/bin/python" -m pip install --quiet --upgrade "$pip_spec"
# Built from a copy of the tree: pip builds in place, and runs for several
# interpreters at once must not share one build folder.
source_copy="$(mktemp -d)"
trap 'rm -rf "$source_copy"' EXIT
tar -C "$here" --exclude=./.git --exclude=./build --exclude='./.venv*' -cf - . | tar -C "$source_copy" -xf -
# dask.distributed installs on every CPython from 3.6 on (each gets the newest
# release that supports it), so the Dask backend is tested everywhere.
"$venv/bin/python" -m pip install --quiet "$source_copy[test,plot,distributed]"
cd "$here"
echo "== CPython $version"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
