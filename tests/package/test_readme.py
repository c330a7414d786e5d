"""The README's first steps run as written, in order, in a fresh folder
holding the Tennessee Eastman files they name: every command ends well,
the Python example prints what the README shows, and each command's first
line of output is the one the README shows (the rest holds times)."""
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
TEP_FILES = ("d00.dat", "d00_te.dat", "d01_te.dat")


def _first_steps():
    """``(kind, text)`` of every fenced block of the README's first steps,
    in order: ``sh`` and ``python`` blocks, and ``""`` for what they print."""
    with open(os.path.join(REPO, "README.md")) as handle:
        text = handle.read()
    start = text.index("\n## First steps")
    end = text.index("\n## ", start + 1)
    return [(m.group(1), m.group(2)) for m in
            FENCE.finditer(text[start:end] + "\n")]


def _steps():
    """``(kind, text, printed)``: each block that runs, and the block that
    follows it when that is what it prints (None otherwise)."""
    blocks = _first_steps()
    steps = []
    for i, (kind, text) in enumerate(blocks):
        if kind in ("sh", "python"):
            after = blocks[i + 1] if i + 1 < len(blocks) else None
            steps.append((kind, text, after[1] if after and not after[0]
                          else None))
    return steps


def _needs_tep(text):
    return any(name in text for name in TEP_FILES) or "tep.npz" in text


def _run(qova_cli, folder, steps):
    for kind, text, printed in steps:
        if kind == "python":
            run = subprocess.run([sys.executable, "-c", text],
                                 cwd=str(folder), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 universal_newlines=True, timeout=300)
            assert run.returncode == 0, run.stderr
            assert run.stdout == printed, text
            continue
        outputs = []
        for line in text.splitlines():
            if not line.startswith("qova "):
                continue
            run = qova_cli(*shlex.split(line)[1:])
            assert run.rc == 0, (line, run.err)
            outputs.append(run.out)
        assert outputs, text
        if printed is not None:
            assert outputs[0].splitlines()[0] == printed.splitlines()[0], \
                text


def test_the_python_example_and_its_files_run_as_written(qova_cli, tmp_path):
    steps = [step for step in _steps() if not _needs_tep(step[1])]
    assert [kind for kind, _, _ in steps] == ["python", "sh"]
    _run(qova_cli, tmp_path, steps)


def test_the_tennessee_eastman_steps_run_as_written(qova_cli, tmp_path,
                                                    tep_dir):
    for name in TEP_FILES:
        if not os.path.isfile(os.path.join(tep_dir, name)):
            pytest.skip("%s not found in %s" % (name, tep_dir))
        try:
            os.symlink(os.path.join(tep_dir, name), str(tmp_path / name))
        except (OSError, NotImplementedError):
            # where links need a privilege: a copy in the test's folder
            shutil.copy(os.path.join(tep_dir, name), str(tmp_path / name))
    steps = [step for step in _steps() if _needs_tep(step[1])]
    assert len(steps) >= 3
    _run(qova_cli, tmp_path, steps)
