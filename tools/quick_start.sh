#!/usr/bin/env bash
# Runs the README's quick start, as a user would, on a fresh copy of the
# tree: a new virtual environment with the interpreter's own pip (no
# upgrade, no extras), `pip install .`, then the main job, `qova demo`.
#   bash tools/quick_start.sh [PYTHON]
# Its status is the command's: the old pips bundled with old interpreters do
# not step back from a release that refuses them, so this fails if a
# requirement offers an interpreter a release it cannot run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${1:-python3}"
[ $# -le 1 ] || { echo "usage: bash tools/quick_start.sh [PYTHON]" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qova-quick-start.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# pip builds in the folder it is given: a copy keeps other builds apart.
bash "$here/tools/copy_tree.sh" "$work"
cd "$work"
echo "== quick start on $("$python" -c 'import sys; print(sys.version.split()[0])')"
"$python" -m venv .venv && .venv/bin/pip install . && .venv/bin/qova demo
