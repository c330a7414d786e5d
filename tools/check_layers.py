"""Fails when a file of the native tree includes a folder at or above its own
layer (its own folder aside).

    python tools/check_layers.py [SRC_FOLDER]

Layers, bottom first; folders of one layer may not include each other.
"""
import os
import re
import sys

LAYERS = [
    ["runtime"],
    ["model"],
    ["evaluation/body"],
    ["evaluation/direct"],
    ["evaluation"],
    ["module", "diagnostics", "search", "kernels"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".hpp", ".h")


def folder_of(path):
    return os.path.dirname(path).replace(os.sep, "/")


def violations(src):
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(root, name)
            own = folder_of(os.path.relpath(path, src))
            if own not in RANK:
                yield "%s: folder %r is in no layer" % (path, own)
                continue
            with open(path) as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = folder_of(match.group(1))
                    if target == own:
                        continue
                    if target not in RANK:
                        yield "%s:%d: includes %s from no layer" % (path, number, match.group(1))
                    elif RANK[target] >= RANK[own]:
                        yield "%s:%d: %s includes %s, which is not below it" % (
                            path, number, own, match.group(1))


def main(argv):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "src")
    found = list(violations(src))
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
