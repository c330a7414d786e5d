"""Fails when a module of python/qova imports from a room above its own, or
when the package's imports form a cycle.

    python tools/check_imports.py [PACKAGE_FOLDER]

The package is a stack of rooms: subpackages (``search``, ``models``, ...)
and a few top-level modules.  A module may import from the rooms below its
own and from its own room, never from a room above, and the imports may form
no cycle.  Every import counts, at module level or inside a function.
"""
import ast
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "qova"

# Bottom-up.  A new room, or a new top-level module, must be given a layer
# here; a module inside a room takes its room's.
LAYERS = [
    # the native extensions
    ["_diagnostics", "_search", "_kernels"],
    # leaves of every layer: the progress bar, warnings at the user's line
    ["version", "runtime"],
    ["data"],
    ["models"],
    ["engine"],
    # where work runs, knowing nothing of what it computes
    ["backends"],
    ["search"],
    ["monitoring"],
    ["report"],
    ["evaluation"],
    ["cli", "parallel"],
    ["__init__", "__main__"],
]
LAYER = dict((name, level) for level, names in enumerate(LAYERS)
             for name in names)


def room(name):
    """The room of a package module: its first component."""
    return name.split(".")[0]


def _modules(folder):
    """``(name, path, is_package)`` of every module under ``folder``; the
    package's own ``__init__`` is named ``__init__``."""
    for root, _, files in os.walk(folder):
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            rel = os.path.relpath(os.path.join(root, f), folder)[:-3]
            parts = rel.split(os.sep)
            is_package = parts[-1] == "__init__"
            if is_package and len(parts) > 1:
                parts = parts[:-1]
            yield ".".join(parts), os.path.join(root, f), is_package


def _ours(dotted):
    """The module name inside the package, or None for an outside one."""
    if dotted == PACKAGE:
        return "__init__"
    if dotted.startswith(PACKAGE + "."):
        return dotted[len(PACKAGE) + 1:]
    return None


def _resolve(importer, is_package, node, known):
    """The package modules one import statement of ``importer`` names."""
    if isinstance(node, ast.Import):
        found = [_ours(alias.name) for alias in node.names]
        return [name for name in found if name]
    if node.level == 0:
        base = _ours(node.module or "")
        if base is None:
            return []
        base = "" if base == "__init__" else base
    else:
        folder = [] if importer == "__init__" else importer.split(".")
        if not is_package:
            folder = folder[:-1]
        folder = folder[:len(folder) - (node.level - 1)]
        base = ".".join(folder + ([node.module] if node.module else []))
    # "from . import x" names a module x if there is one, else the package
    found = []
    for alias in node.names:
        sub = (base + "." if base else "") + alias.name
        found.append(sub if sub in known else (base or "__init__"))
    return found


def imports(folder):
    """``{module: set of package modules it imports}``."""
    modules = list(_modules(folder))
    known = set(name for name, _, _ in modules) | {"_diagnostics", "_search", "_kernels"}
    graph = {}
    for name, path, is_package in modules:
        with open(path, encoding="utf-8") as handle:
            tree = ast.parse(handle.read(), path)
        edges = set()
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                edges.update(_resolve(name, is_package, node, known))
        edges.discard(name)
        graph[name] = edges
    return graph


def _cycle(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(graph):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def problems(graph):
    out = []
    for name in sorted(graph):
        if room(name) not in LAYER:
            out.append("%s has no layer in tools/check_imports.py" % name)
            continue
        level = LAYER[room(name)]
        for target in sorted(graph[name]):
            same_room = room(target) == room(name) and target != room(name)
            if not same_room and LAYER.get(room(target), -1) >= level:
                out.append("%s imports %s, which is not below it"
                           % (name, target))
    cycle = _cycle(graph)
    if cycle:
        out.append("import cycle: %s" % " -> ".join(cycle))
    return out


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    folder = argv[0] if argv else os.path.join(HERE, os.pardir, "python",
                                               PACKAGE)
    found = problems(imports(folder))
    for line in found:
        sys.stderr.write("check_imports: %s\n" % line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
