"""Fails when a module of python/qova imports one of its own layer or above,
or when the package's imports form a cycle.

    python tools/check_imports.py [PACKAGE_FOLDER]

Every import counts, at module level or inside a function.  Each module
belongs to one layer of LAYERS; a module may import only from lower layers.
"""
import ast
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "qova"

# Bottom-up.  A new module must be given a layer here.
LAYERS = [
    # leaves: the package's own modules are not imported
    ["version", "kernels", "progress", "plots", "data", "models", "report",
     "files", "_native"],
    ["siblings", "siblings.QOVA_Fit", "siblings.QOVA_Derivative", "loader",
     "batches"],
    ["diagnosis"],
    ["chunks"],
    ["pool", "dask_backend"],
    ["spread"],
    ["evaluation", "parallel"],
    ["ladder"],
    ["cli"],
    ["__init__", "__main__"],
]
LAYER = dict((name, level) for level, names in enumerate(LAYERS)
             for name in names)


def _modules(folder):
    for root, _, files in os.walk(folder):
        for f in sorted(files):
            if f.endswith(".py"):
                rel = os.path.relpath(os.path.join(root, f), folder)
                name = rel[:-3].replace(os.sep, ".")
                if name.endswith(".__init__") :
                    name = name[:-len(".__init__")]
                yield name, os.path.join(root, f)


def _resolve(importer, node, known):
    """The package modules an import statement of ``importer`` names."""
    if isinstance(node, ast.Import):
        names = [a.name for a in node.names]
        return [n[len(PACKAGE) + 1:] or "__init__" for n in names
                if n == PACKAGE or n.startswith(PACKAGE + ".")]
    if node.level == 0:
        if node.module != PACKAGE and not (node.module or "").startswith(
                PACKAGE + "."):
            return []
        base = node.module[len(PACKAGE) + 1:]
    else:
        parts = importer.split(".")
        # a package's own __init__ is its folder; a module sits in one
        is_package = importer == "__init__" or importer in known.get(
            "__packages__", ())
        parts = parts if is_package else parts[:-1]
        if importer == "__init__":
            parts = []
        parts = parts[:len(parts) - (node.level - 1)] if node.level > 1 \
            else parts
        base = ".".join(parts + ([node.module] if node.module else []))
    found = []
    for alias in node.names:
        sub = (base + "." if base else "") + alias.name
        if sub in known:
            found.append(sub)
        else:
            found.append(base or "__init__")
    return found


def imports(folder):
    """``{module: set of package modules it imports}``."""
    files = dict(_modules(folder))
    known = set(files) | {"_native"}
    known_map = dict.fromkeys(known)
    known_map["__packages__"] = {n for n, p in files.items()
                                 if p.endswith("__init__.py")}
    graph = {}
    for name, path in files.items():
        with open(path, encoding="utf-8") as handle:
            tree = ast.parse(handle.read(), path)
        edges = set()
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                edges.update(_resolve(name, node, known_map))
        edges.discard(name)
        graph[name or "__init__"] = edges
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
        if name not in LAYER:
            out.append("%s has no layer in tools/check_imports.py" % name)
            continue
        for target in sorted(graph[name]):
            if LAYER.get(target, -1) >= LAYER[name]:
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
