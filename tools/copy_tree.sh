#!/usr/bin/env bash
# Copies the source tree, without version control, builds, virtual
# environments and caches, into an existing empty folder.
#   bash tools/copy_tree.sh DESTINATION
# pip builds in the folder it is given, so every build of the test, sanitizer
# and memcheck scripts works on a copy of its own: runs for several
# interpreters at once, or with other compiler flags, must not share objects.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
destination="${1:?usage: bash tools/copy_tree.sh DESTINATION}"
[ -d "$destination" ] || { echo "copy_tree.sh: not a folder: $destination" >&2; exit 2; }
tar -C "$here" \
    --exclude=./.git --exclude=./build --exclude=./dist --exclude='./.venv*' \
    --exclude='*.egg-info' --exclude=__pycache__ --exclude=.pytest_cache \
    --exclude=.hypothesis --exclude=.mypy_cache --exclude='*.so' --exclude='*.pyd' \
    -cf - . | tar -C "$destination" -xf -
