"""Plots for notebooks: every plot function returns its Figure, draws into
the axes it is given and writes a file only when given a path."""
import os

import numpy as np
import pytest

import qova

RUNGS = [dict(magnitude=1.0, samples=10, fdr=10.0, far=1.0, tc=3, dr=20.0,
              rod=float("nan")),
         dict(magnitude=4.0, samples=10, fdr=90.0, far=0.0, tc=3, dr=100.0,
              rod=95.0)]
SPE = np.array([0.1, 0.3, 2.0, 0.0])
FAULTY = np.array([[False, False], [False, True], [True, True],
                   [False, False]])


def _draw(name, **where):
    from qova.report import plots
    if name == "sweep":
        return plots.plot_sweep(RUNGS, title="t", **where)
    if name == "spe":
        return plots.plot_spe(SPE, 0.5, FAULTY.any(axis=1), title="t",
                              **where)
    return plots.plot_diagnosis(SPE, 0.5, FAULTY[::-1], FAULTY,
                                SPE > 0.5, title="t", **where)


PLOTS = ["sweep", "spe", "diagnosis"]


@pytest.mark.parametrize("name", PLOTS)
def test_a_plot_returns_its_figure_and_writes_nothing_without_a_path(
        name, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    monkeypatch.chdir(str(tmp_path))
    fig = _draw(name)
    assert isinstance(fig, Figure) and fig.axes
    assert os.listdir(str(tmp_path)) == []
    fig = _draw(name, path=str(tmp_path / "p.svg"))
    assert isinstance(fig, Figure)
    assert (tmp_path / "p.svg").read_bytes().lstrip().startswith(b"<?xml")


@pytest.mark.parametrize("name", PLOTS)
def test_a_plot_draws_into_the_axes_or_figure_it_is_given(name):
    pytest.importorskip("matplotlib")
    from qova.report.plots import _figure
    fig = _figure(4, 3)
    if name == "diagnosis":
        assert _draw(name, fig=fig) is fig
        assert len(fig.axes) == 2
    else:
        ax = fig.add_subplot(1, 2, 2)
        assert _draw(name, ax=ax) is fig
        assert fig.axes == [ax] and ax.get_title() == "t"
        assert ax.lines or ax.collections


def test_plots_are_reachable_from_the_package_without_matplotlib(run_python):
    run = run_python(["-c",
                      "import sys, qova\n"
                      "assert 'matplotlib' not in sys.modules\n"
                      "print(qova.report.plots.plot_sweep.__name__)\n"
                      "assert 'matplotlib' not in sys.modules\n"])
    assert (run.rc, run.out) == (0, "plot_sweep\n"), run.err
