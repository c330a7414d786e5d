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
    ({"loader.py": "def f():\n    from .evaluation import evaluate\n",
      "evaluation.py": "from . import loader\n"},
     ["loader imports evaluation, which is not below it",
      "import cycle: evaluation -> loader -> evaluation"]),
    ({"cli.py": "from . import __version__\n"},
     ["cli imports __init__, which is not below it"]),
    ({"pool.py": "import qova.spread\n", "spread.py": ""},
     ["pool imports spread, which is not below it"]),
    ({"helpers.py": "import os\n"},
     ["helpers has no layer in tools/check_imports.py"]),
    ({"ladder.py": "from .evaluation import evaluate\nimport numpy\n",
      "evaluation.py": "from .spread import batch_counts\n", "spread.py": ""},
     []),
])
def test_upward_imports_and_cycles_are_named(checker, tmp_path, files,
                                             expected):
    folder = tmp_path / "qova"
    folder.mkdir()
    (folder / "__init__.py").write_text("")
    for name, text in files.items():
        (folder / name).write_text(text)
    assert checker.problems(checker.imports(str(folder))) == expected
