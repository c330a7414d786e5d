"""The package's imports go only downwards, as tools/check_imports.py says."""
import importlib.util
import os

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(REPO, "python", "qova")


@pytest.fixture(scope="module")
def checker():
    spec = importlib.util.spec_from_file_location(
        "check_imports", os.path.join(REPO, "tools", "check_imports.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_package_imports_only_downwards(checker):
    assert checker.problems(checker.imports(SOURCE)) == []


@pytest.mark.parametrize("files, expected", [
    # a function-level import counts as much as one at the top
    ({"engine/loader.py":
      "def f():\n    from ..evaluation.evaluate import evaluate\n",
      "evaluation/evaluate.py": "from ..engine import loader\n"},
     ["engine.loader imports evaluation.evaluate, which is not below it",
      "import cycle: engine.loader -> evaluation.evaluate -> engine.loader"]),
    ({"cli/main.py": "from .. import __version__\n"},
     ["cli.main imports __init__, which is not below it"]),
    ({"backends/pool.py": "import qova.evaluation.evaluate\n",
      "evaluation/evaluate.py": ""},
     ["backends.pool imports evaluation.evaluate, which is not below it"]),
    ({"helpers.py": "import os\n"},
     ["helpers has no layer in tools/check_imports.py"]),
    ({"evaluation/sweep.py":
      "from .evaluate import evaluate\nimport numpy\n",
      "evaluation/evaluate.py": "from ..backends.spread import batch_counts\n",
      "backends/spread.py": ""},
     []),
    # a room's modules import each other, but not in a circle
    ({"search/driver.py": "from . import choice\n",
      "search/choice.py": "from .driver import run\n"},
     ["import cycle: search.choice -> search.driver -> search.choice"]),
    # nor the room's own package, whose name stands for the whole room
    ({"search/driver.py": "from . import missing\n"},
     ["search.driver imports search, which is not below it"]),
])
def test_upward_imports_and_cycles_are_named(checker, tmp_path, files,
                                             expected):
    folder = tmp_path / "qova"
    folder.mkdir()
    (folder / "__init__.py").write_text("")
    for name, text in files.items():
        path = folder / name
        if not path.parent.exists():
            path.parent.mkdir()
            (path.parent / "__init__.py").write_text("")
        path.write_text(text)
    assert checker.problems(checker.imports(str(folder))) == expected
