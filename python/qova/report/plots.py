"""Figures of a sweep and of one batch (matplotlib is an optional extra).

Every plot function returns its matplotlib Figure, draws into the ``ax`` (or
``fig``) it is given, else into a Figure of its own, and writes a file only
when it is given a ``path``.  matplotlib is imported at the first plot.
"""
import numpy as np

__all__ = ["MissingMatplotlib", "require_matplotlib", "plot_sweep",
           "plot_spe", "plot_diagnosis", "isolation_categories"]

INSTALL_HINT = "pip install 'qova-rb[plot]'"


class MissingMatplotlib(RuntimeError):
    pass


def require_matplotlib():
    """Fail early, before any work is done, when plots cannot be drawn."""
    try:
        from matplotlib.figure import Figure  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401
    except ImportError:
        raise MissingMatplotlib("plots need matplotlib, which is not "
                                "installed (%s)" % INSTALL_HINT)


def _figure(width, height):
    # A bare Figure with the Agg canvas: no pyplot state, no display needed.
    from matplotlib.figure import Figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    fig = Figure(figsize=(width, height), dpi=110)
    FigureCanvasAgg(fig)
    return fig


def _axes(ax, width, height):
    """``(figure, axes, own)``: the given axes and their figure, or a new
    figure of one axes; ``own`` when the figure is ours to lay out."""
    if ax is not None:
        return ax.figure, ax, False
    fig = _figure(width, height)
    return fig, fig.add_subplot(1, 1, 1), True


def _finish(fig, own, path, fmt):
    if own:
        fig.tight_layout()
    if path is not None:
        fig.savefig(path, format=fmt)
    return fig


SERIES = (("fdr", "fdr: faulty entries isolated", "o", "-"),
          ("rod", "rod: largest fault isolated first", "s", "-"),
          ("dr", "dr: faulty samples detected", "^", "--"),
          ("far", "far: fault-free entries isolated", "v", ":"))


def plot_sweep(rungs, path=None, title="", unit="standard deviations",
               fmt=None, ax=None):
    """The four percentages of every rung against the fault magnitude.

    Parameters
    ----------
    rungs : list of dict
        What ``qova.sweep`` returns.
    path : str, binary file or None
        Where to write the figure (for an open file, give ``fmt``); None
        writes nothing.
    title, unit : str
        The title and the unit of the magnitudes.
    fmt : str, optional
        ``"png"``, ``"pdf"`` or ``"svg"``; by default from ``path``.
    ax : matplotlib Axes, optional
        Drawn into; by default a figure of its own.

    Returns
    -------
    matplotlib.figure.Figure
    """
    require_matplotlib()
    fig, ax, own = _axes(ax, 7.0, 5.0)
    x = [r["magnitude"] for r in rungs]
    for key, label, marker, style in SERIES:
        y = [np.nan if r[key] != r[key] else r[key] for r in rungs]
        ax.plot(x, y, marker=marker, linestyle=style, label=label)
    ax.set_xscale("log")
    ax.set_xticks(x)
    ax.set_xticklabels(["%g" % v for v in x])
    ax.minorticks_off()
    ax.set_ylim(-3, 105)
    ax.set_xlabel("fault magnitude (%s)" % unit)
    ax.set_ylabel("percentage (%)")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    # below the axes, where it can never hide a curve
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2,
              fontsize="small", frameon=False)
    return _finish(fig, own, path, fmt)


def _plain_log_labels(ax, low, high):
    # "2" reads better than "2 x 10^0"; minor labels at 2, 3 and 5 times a
    # power of ten while the range is short enough for them to fit
    import math
    from matplotlib.ticker import FuncFormatter, NullFormatter
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))

    def minor(v, _):
        if v <= 0:
            return ""
        lead = v / 10 ** math.floor(math.log10(v) + 1e-9)
        return "%g" % v if int(round(lead)) in (2, 3, 5) else ""

    if high / max(low, 1e-300) < 100:
        ax.yaxis.set_minor_formatter(FuncFormatter(minor))
    else:
        ax.yaxis.set_minor_formatter(NullFormatter())


def _spe_points(ax, spe, sigma, marked, labels, size):
    """Every sample's error as a point, the marked ones apart, and the
    control limit; returns the sample numbers and the values drawn, zeros
    raised to the smallest positive error so that a log axis shows them."""
    index = np.arange(1, spe.size + 1)
    floor = max(np.min(spe[spe > 0]) if np.any(spe > 0) else sigma, 1e-12)
    shown = np.maximum(spe, floor)
    ax.scatter(index[~marked], shown[~marked], s=size, color="tab:blue",
               label=labels[0], zorder=2)
    ax.scatter(index[marked], shown[marked], s=size, color="tab:red",
               label=labels[1], zorder=2)
    ax.axhline(sigma, color="black", linestyle="--",
               label="control limit (%.3g)" % sigma)
    return index, shown


def plot_spe(spe, sigma, faulty, path=None, title="", fmt=None, ax=None):
    """Squared prediction error of every sample against the control limit,
    faulty samples (by their fault magnitudes) told apart.

    ``spe`` and ``faulty`` (one bool per sample) are array-likes; ``path``,
    ``fmt`` and ``ax`` are as for ``plot_sweep``.  Returns the Figure.
    """
    require_matplotlib()
    spe = np.asarray(spe, dtype=float)
    faulty = np.asarray(faulty, dtype=bool)
    fig, ax, own = _axes(ax, 7.0, 4.0)
    index, shown = _spe_points(ax, spe, sigma, faulty,
                               ("fault-free sample", "faulty sample"), 9)
    ax.plot(index, shown, color="0.6", linewidth=0.7, zorder=1)
    ax.axhline(2 * sigma, color="black", linestyle=":",
               label="isolation limit, 2 x control limit")
    ax.set_yscale("log")
    _plain_log_labels(ax, shown.min(), max(shown.max(), 2 * sigma))
    ax.set_xlabel("sample number")
    ax.set_ylabel("squared prediction error (scaled units)")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small", framealpha=0.9)
    return _finish(fig, own, path, fmt)


# What the isolation map shows of each entry, in the order of its colours.
CATEGORIES = (("fault-free, not isolated", "#f2f2f2"),
              ("faulty, isolated (correct)", "#2ca02c"),
              ("faulty, not isolated (missed)", "#ff7f0e"),
              ("fault-free, isolated (false)", "#d62728"))


def isolation_categories(isolated, faulty):
    """0 to 3 for every entry, the indices of ``CATEGORIES``."""
    isolated = np.asarray(isolated, dtype=bool)
    faulty = np.asarray(faulty, dtype=bool)
    out = np.zeros(isolated.shape, dtype=np.int8)
    out[faulty & isolated] = 1
    out[faulty & ~isolated] = 2
    out[~faulty & isolated] = 3
    return out


# Inches of each panel of the diagnosis figure, and of its titles, legend
# and labels together.
DIAGNOSIS_PANEL_INCHES = 2.6
DIAGNOSIS_MARGIN_INCHES = 1.3


def plot_diagnosis(spe, sigma, isolated, faulty, flagged, path=None, title="",
                   fmt=None, fig=None, names=None):
    """One batch per sample: the isolation map (variables by samples) on
    top, each sample's squared prediction error against the control limit
    below, on a shared sample axis.

    ``isolated`` and ``faulty`` are (m, n) array-likes (``Diagnosis.isolated``
    and the fault magnitudes > 0), ``flagged`` one bool per sample.  The two
    axes are added to ``fig`` if given (an empty Figure, say of
    ``plt.figure()``), else to a figure of their own; ``path`` and ``fmt``
    are as for ``plot_sweep``; ``names``, one a variable, label the map's
    rows.  Returns the Figure.
    """
    require_matplotlib()
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch
    spe = np.asarray(spe, dtype=float)
    flagged = np.asarray(flagged, dtype=bool)
    cats = isolation_categories(isolated, faulty)
    m, n = cats.shape
    own = fig is None
    # the map is as tall as its rows' names need, the SPE panel keeps its
    # height
    tall = map_inches(n, names, DIAGNOSIS_PANEL_INCHES)
    if own:
        fig = _figure(8.0 if names is None else 9.5,
                      tall + DIAGNOSIS_PANEL_INCHES + DIAGNOSIS_MARGIN_INCHES)
    grid = fig.add_gridspec(2, 1, height_ratios=(tall,
                                                 DIAGNOSIS_PANEL_INCHES))
    top = fig.add_subplot(grid[0])
    bottom = fig.add_subplot(grid[1], sharex=top)
    colours = ListedColormap([c for _, c in CATEGORIES])
    # cell centres on the sample and variable numbers, both from 1
    top.imshow(cats.T, aspect="auto", interpolation="nearest", cmap=colours,
               norm=BoundaryNorm(np.arange(-0.5, len(CATEGORIES)), colours.N),
               extent=(0.5, m + 0.5, n + 0.5, 0.5))
    label_variables(top, n, names)
    top.set_title(title)
    top.legend(handles=[Patch(facecolor=c, edgecolor="0.5", label=label)
                        for label, c in CATEGORIES],
               loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=2,
               fontsize="small", frameon=False)
    _, shown = _spe_points(bottom, spe, sigma, flagged,
                           ("not flagged", "flagged"), 6)
    if m and shown.max() / max(shown.min(), 1e-300) > 50:
        bottom.set_yscale("log")
        _plain_log_labels(bottom, shown.min(), max(shown.max(), sigma))
    bottom.set_xlim(0.5, m + 0.5)
    bottom.set_xlabel("sample number")
    bottom.set_ylabel("squared prediction error")
    bottom.grid(True, alpha=0.3)
    bottom.legend(loc="best", fontsize="small", framealpha=0.9)
    return _finish(fig, own, path, fmt)


def _ticks(n):
    # every variable while they fit, else about ten of them
    step = max(1, int(np.ceil(n / 10.0)))
    return list(range(1, n + 1, step))


# Points of a variable's name on a map's axis, and the inches a named row
# is given, so that neighbouring names never touch (52 rows: 4.9 inches).
NAME_POINTS = 5
NAMED_ROW_INCHES = 0.095


def map_inches(n, names, plain):
    """The height of a variables map: ``plain`` inches, or with ``names``
    enough for each of the ``n`` rows to hold its name."""
    return plain if names is None else max(plain, n * NAMED_ROW_INCHES)


def label_variables(ax, n, names=None):
    """The variable axis of a map: numbers, or with ``names`` every
    variable by its number and name, small enough for each row to read."""
    ax.set_ylabel("variable")
    if names is None:
        ax.set_yticks(_ticks(n))
        return
    ax.set_yticks(list(range(1, n + 1)))
    ax.set_yticklabels(["%d %s" % (j + 1, name)
                        for j, name in enumerate(names)],
                       fontsize=NAME_POINTS if n > 20 else "small")
