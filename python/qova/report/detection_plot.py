"""Figure of one detection: every statistic against its limit over the
samples, above the variables-by-samples map of the SPE contributions."""
import numpy as np

from ..monitoring.statistics import UNION
from .text import duration
from .plots import (_figure, _plain_log_labels, label_variables, map_inches,
                    require_matplotlib)

# Inches of each statistic's panel.
PANEL_INCHES = 2.4

__all__ = ["plot_detection"]

LABELS = {"spe": "SPE", "t2": "Hotelling's T\u00b2"}

# Contributions below this share of the largest are drawn at the floor of
# the colour scale, so that the map's log scale keeps a useful range.
MAP_RANGE = 1e-4


def plot_detection(result, contributions, title, names=None, interval=None):
    """A Figure: one panel per statistic (log scale when its values span
    more than a decade and a half), the fault start marked, and the
    contribution map (variables by samples, log colour scale) below.

    ``contributions`` is (m, n), such as ``model.contributions(samples)``;
    ``names``, one a variable, label the map's rows; ``interval``, the
    seconds between samples, gives the delay in time too.
    """
    require_matplotlib()
    from matplotlib.colors import LogNorm
    contributions = np.asarray(contributions, dtype=float)
    m, n = contributions.shape
    rows = len(result.statistics) + 1
    # the map as tall as its rows' names need, the statistics' panels keep
    # theirs
    tall = map_inches(n, names, 1.4 * PANEL_INCHES)
    fig = _figure(8.5 if names is None else 9.5,
                  PANEL_INCHES * (rows - 1) + tall + 0.8 + 1.0)
    grid = fig.add_gridspec(rows, 2, width_ratios=(40, 1),
                            height_ratios=[PANEL_INCHES] * (rows - 1)
                            + [tall])
    index = np.arange(1, m + 1)
    first = None
    for k, name in enumerate(result.statistics):
        ax = fig.add_subplot(grid[k, 0], sharex=first)
        first = first or ax
        values = result.values[name]
        limit = result.limits[name]
        flags = result.flags[name]
        floor = max(np.min(values[values > 0]) if np.any(values > 0)
                    else limit, 1e-12)
        shown = np.maximum(values, floor)
        ax.plot(index, shown, color="0.6", linewidth=0.6, zorder=1)
        ax.scatter(index[~flags], shown[~flags], s=5, color="tab:blue",
                   label="below the limit", zorder=2)
        ax.scatter(index[flags], shown[flags], s=5, color="tab:red",
                   label="alarm", zorder=2)
        ax.axhline(limit, color="black", linestyle="--",
                   label="limit %.3g (%s)" % (limit,
                                              result.limit_methods[name]))
        high = max(shown.max(), limit)
        low = min(shown.min(), limit)
        if high / low > 30:
            ax.set_yscale("log")
            _plain_log_labels(ax, low, high)
        _mark_start(ax, result.fault_start)
        ax.set_ylabel(LABELS.get(name, name))
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best", fontsize="x-small", framealpha=0.9,
                  ncol=2)
        if k == 0:
            ax.set_title(title + "\n" + _headline(result, interval),
                         fontsize="medium")
    ax = fig.add_subplot(grid[rows - 1, 0], sharex=first)
    top = contributions.max() if contributions.size else 1.0
    top = top if top > 0 else 1.0
    image = ax.imshow(np.maximum(contributions.T, top * MAP_RANGE),
                      aspect="auto", interpolation="nearest", cmap="viridis",
                      norm=LogNorm(vmin=top * MAP_RANGE, vmax=top),
                      extent=(0.5, m + 0.5, n + 0.5, 0.5))
    _mark_start(ax, result.fault_start, colour="white")
    label_variables(ax, n, names)
    ax.set_xlabel("sample number")
    ax.set_xlim(0.5, m + 0.5)
    bar = fig.colorbar(image, cax=fig.add_subplot(grid[rows - 1, 1]))
    bar.set_label("contribution to SPE", fontsize="small")
    fig.tight_layout()
    return fig


def _mark_start(ax, start, colour="tab:green"):
    if start is not None:
        ax.axvline(start - 0.5, color=colour, linewidth=1.2, linestyle="-",
                   label="fault start (sample %d)" % start)


def _headline(result, interval=None):
    r = result.rates[UNION]
    if result.fault_start is None:
        return "any statistic: %d alarms in %d samples" % (r.alarms, r.samples)
    parts = ["any statistic: detection %s" % _pct(r.detection_rate),
             "false alarms %s" % _pct(r.false_alarm_rate)]
    if r.delay is not None:
        parts.append("delay %d sample%s" % (r.delay,
                                            "" if r.delay == 1 else "s")
                     + ("" if interval is None
                        else " (%s)" % duration(r.delay * interval)))
    return ", ".join(parts)


def _pct(v):
    return "n/a" if v is None else "%.1f%%" % v
