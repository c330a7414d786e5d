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
                      "print(qova.plots.plot_sweep.__name__)\n"
                      "assert 'matplotlib' not in sys.modules\n"])
    assert (run.rc, run.out) == (0, "plot_sweep\n"), run.err


def _overlapping(labels):
    """Pairs of drawn labels whose boxes overlap."""
    boxes = [label.get_window_extent() for label in labels
             if label.get_visible() and label.get_text()]
    return [(a, b) for i, a in enumerate(boxes) for b in boxes[i + 1:]
            if a.overlaps(b)]


@pytest.mark.parametrize("plot", ["diagnosis", "detection"])
def test_every_tennessee_eastman_name_is_drawn_apart(plot):
    # 960 samples by 52 variables, each row labelled by its name: no two
    # names touch, and none runs into the map
    pytest.importorskip("matplotlib")
    from qova.data.names import TEP_NAMES
    rng = np.random.RandomState(0)
    m, n = 960, 52
    names = list(TEP_NAMES)
    if plot == "diagnosis":
        from qova.report.plots import plot_diagnosis
        faulty = np.zeros((m, n), dtype=bool)
        faulty[160:] = True
        fig = plot_diagnosis(rng.rand(m) * 100, 47.5, rng.rand(m, n) > 0.9,
                             faulty, rng.rand(m) > 0.2, title="d01_te",
                             names=names)
        ax = fig.axes[0]
    else:
        from qova.report.detection_plot import plot_detection
        samples = qova.simulate(m, seed=1)
        model = qova.PCAModel().fit(qova.simulate(300, seed=0))
        result = qova.detect(samples, model, fault_start=161)
        fig = plot_detection(result, rng.rand(m, n), "d01_te",
                             names=names)
        ax = fig.axes[len(result.statistics)]
    fig.canvas.draw()
    labels = ax.get_yticklabels()
    assert [label.get_text() for label in labels] == [
        "%d %s" % (j + 1, name) for j, name in enumerate(names)]
    assert _overlapping(labels) == []
    renderer = fig.canvas.get_renderer()
    assert all(label.get_window_extent(renderer).x1
               <= ax.get_window_extent(renderer).x0 for label in labels)
