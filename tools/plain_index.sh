#!/usr/bin/env bash
# Builds a local package index that, like many mirrors and caches, says
# nothing about which releases an interpreter can run: plain links, no
# Requires-Python. Old interpreters then see the newest releases first, and
# only the project's own version markers keep them on ones they can run.
#   bash tools/plain_index.sh DESTINATION PYTHON...
# Each interpreter's own pip downloads, from the configured index, what the
# quick start needs on it (build and runtime requirements, with their
# dependencies); the files of all interpreters go into one index:
#   PIP_CONFIG_FILE=/dev/null PIP_INDEX_URL=file://DESTINATION/simple ...
set -euo pipefail
destination="${1:?usage: bash tools/plain_index.sh DESTINATION PYTHON...}"
shift
[ $# -gt 0 ] || { echo "plain_index.sh: no interpreter given" >&2; exit 2; }
# What the quick start installs: the build backend and NumPy's headers, then
# the runtime requirements. Each is fetched on its own, so that one pin (the
# NumPy of oldest-supported-numpy) does not hide the newest NumPy.
NAMES=(setuptools wheel oldest-supported-numpy numpy scipy)

mkdir -p "$destination/files"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for python in "$@"; do
    "$python" -m venv "$work/venv"
    for name in "${NAMES[@]}"; do
        "$work/venv/bin/python" -m pip download --quiet --only-binary=:all: \
            --dest "$destination/files" "$name" \
            || echo "plain_index.sh: no $name for $python" >&2
    done
    rm -rf "$work/venv"
done

# One page per project, in the layout of a simple index.
"${PYTHON:-python3}" - "$destination" <<'EOF'
import collections, html, os, re, sys

root = sys.argv[1]
projects = collections.defaultdict(list)
for name in sorted(os.listdir(os.path.join(root, "files"))):
    if name.endswith(".whl"):
        project = name.split("-")[0]
    elif name.endswith((".tar.gz", ".zip")):
        project = name.rsplit("-", 1)[0]
    else:
        continue
    projects[re.sub(r"[-_.]+", "-", project).lower()].append(name)
for project, names in projects.items():
    folder = os.path.join(root, "simple", project)
    os.makedirs(folder, exist_ok=True)
    links = "".join('<a href="../../files/%s">%s</a><br>\n'
                    % (html.escape(n), html.escape(n)) for n in names)
    with open(os.path.join(folder, "index.html"), "w") as page:
        page.write("<!DOCTYPE html><html><body>\n%s</body></html>\n" % links)
print("%s/simple: %d projects, %d files"
      % (root, len(projects), sum(map(len, projects.values()))))
EOF
