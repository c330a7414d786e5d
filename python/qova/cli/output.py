"""Lines several commands print the same way."""

__all__ = ["cut_lines"]


def _bounds_text(args):
    given = []
    if args.max_size is not None:
        given.append("--max-size %d" % args.max_size)
    if args.time_budget is not None:
        given.append("--time-budget %g" % args.time_budget)
    return " and ".join(given)


def _sample_list(samples, most=20):
    shown = ",".join("%d" % s for s in samples[:most])
    return shown + (",..." if len(samples) > most else "")


def cut_lines(args, n_cut, samples=None):
    """The lines that say a search was bounded, for the text output;
    ``samples``, if given, are the numbers (from 1) of the cut ones."""
    if not n_cut:
        return []
    lines = ["cut: %d flagged sample%s searched only to %s, isolating nothing"
             % (n_cut, "" if n_cut == 1 else "s", _bounds_text(args))]
    if samples:
        lines[0] += ": " + _sample_list(samples)
    lines.append("the indicators come from a bounded search, not the "
                 "exhaustive one")
    return lines
