"""Renders results for people and for JSON: sentences, tables, descriptions."""
import json

import numpy as np

__all__ = ["reading", "describe", "model_kind", "to_json", "ladder_text", "evaluation_text",
           "flagged_rows", "diagnosis_text"]


def _amount(value, unit):
    return "%g %s" % (value, unit[:-1] if value == 1 and unit.endswith("s") else unit)


def _percent(value):
    return "n/a" if value != value else "%.0f%%" % value


def reading(rungs, unit="standard deviations"):
    """One sentence that says what a sweep's table shows."""
    good = [r for r in rungs if r["fdr"] >= 95 and r["rod"] >= 95]
    first = rungs[0]
    worst_far = max(r["far"] for r in rungs)
    parts = []
    if good:
        parts.append("the faulty variable is isolated reliably (fdr and rod "
                     "at least 95%%) from %s on" % _amount(good[0]["magnitude"], unit))
    else:
        best = max(rungs, key=lambda r: (r["rod"] == r["rod"], r["rod"]))
        parts.append("no rung isolates reliably; the best rod is %s at %s"
                     % (_percent(best["rod"]), _amount(best["magnitude"], unit)))
    if not good or good[0] is not first:
        parts.append("at %s only %s of the faulty samples are detected"
                     % (_amount(first["magnitude"], unit), _percent(first["dr"])))
    parts.append("false isolations stay at or below %.1f%%" % worst_far)
    text = "; ".join(parts)
    return text[0].upper() + text[1:] + "."


def model_kind(model):
    """``"pca"``, ``"autoencoder"``, or ``"own"`` for a model of its own
    model functions."""
    return getattr(model, "kind", None) or "own"


def describe(model):
    """The model in a few words: its kind and size."""
    kind = model_kind(model)
    if kind == "pca":
        return "PCA model (%d of %d components)" % (model.n_components,
                                                    model.n_variables)
    if kind == "autoencoder":
        return "autoencoder (%d hidden tanh units, %d variables)" % (
            model.v1.shape[0], model.n_variables)
    return "model of %d variables" % model.n_variables


def _jsonable(value):
    # an undefined percentage (nan) is null in JSON
    if isinstance(value, dict):
        return dict((k, _jsonable(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    return None if isinstance(value, float) and value != value else value


def to_json(obj):
    """``obj`` as indented JSON text, nan as null."""
    return json.dumps(_jsonable(obj), indent=2, sort_keys=False)


def _cell(v):
    return "    n/a" if v != v else "%7.1f" % v


def _table(rungs, unit_label):
    lines = ["%14s %8s %7s %7s %7s %7s %7s"
             % ("magnitude", "samples", "fdr %", "far %", "dr %", "rod %",
                "tc ms"),
             "%14s" % ("(%s)" % unit_label)]
    for r in rungs:
        lines.append("%14g %8d %s %s %s %s %7d"
                     % (r["magnitude"], r["samples"], _cell(r["fdr"]),
                        _cell(r["far"]), _cell(r["dr"]), _cell(r["rod"]), r["tc"]))
    return lines


def ladder_text(rungs, sentence, plot=None):
    """The table of a magnitude ladder, its one-line reading, the plot written."""
    lines = [""] + _table(rungs, "sd") + ["", sentence]
    if plot:
        lines.append("plot written to %s" % plot)
    return "\n".join(lines)


def evaluation_text(model, samples, result, plot=None):
    """The five indicators of one batch, one to a line."""
    lines = [
        "%s, %d samples" % (describe(model), samples),
        "fdr %s %%  truly faulty entries isolated" % _cell(result.fdr),
        "far %s %%  fault-free entries isolated" % _cell(result.far),
        "dr  %s %%  detected samples per truly faulty sample" % _cell(result.dr),
        "rod %s %%  detected samples whose first isolated variable has the "
        "largest fault" % _cell(result.rod),
        "tc  %7d ms detection and isolation time" % result.tc]
    if plot:
        lines.append("plot written to %s" % plot)
    return "\n".join(lines)


def _columns(row):
    """Variables numbered from 1, as the columns of the files are."""
    return [int(j) + 1 for j in np.flatnonzero(row)]


def _names(columns):
    return ",".join("%d" % j for j in columns) or "-"


def flagged_rows(diagnosis, faulty):
    """One dict per flagged sample: its number from 1, squared prediction
    error, accepted size, isolated and truly faulty variables."""
    isolated = diagnosis.isolated > 0
    return [dict(sample=int(i) + 1, spe=float(diagnosis.spe[i]),
                 accepted_size=int(diagnosis.accepted_size[i]),
                 isolated=_columns(isolated[i]), faulty=_columns(faulty[i]))
            for i in np.flatnonzero(diagnosis.flagged)]


def diagnosis_text(model, diagnosis, rows, plot=None):
    """Counts, indicators and a table of the flagged samples."""
    d, c = diagnosis, diagnosis.counts
    samples = len(d.flagged)
    lines = [
        "%s, %d samples, control limit %.6g"
        % (describe(model), samples, model.sigma),
        "flagged %d of %d samples (%d truly faulty); isolated %d of %d "
        "faulty entries and %d of %d fault-free ones"
        % (c.detected, samples, c.faulty_samples, c.faulty_isolated,
           c.faulty_entries, c.fault_free_isolated, c.fault_free_entries),
        "fdr %s %%  far %s %%  dr %s %%  rod %s %%  tc %d ms"
        % tuple([_cell(float(v)).strip() for v in (d.fdr, d.far, d.dr, d.rod)]
                + [d.tc])]
    if rows:
        lines += ["", "%8s %12s %5s  %-16s %s" % ("sample", "spe", "size",
                                                  "isolated", "truly faulty")]
        for r in rows:
            lines.append("%8d %12.6g %5s  %-16s %s"
                         % (r["sample"], r["spe"], r["accepted_size"] or "-",
                            _names(r["isolated"]), _names(r["faulty"])))
    if plot:
        lines += ["", "plot written to %s" % plot]
    return "\n".join(lines)
