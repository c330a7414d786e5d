"""A one-line progress bar on stderr, drawn only on a terminal.

The line shows the share done, the rate and the time left, and is cut to
the terminal's width so that it never wraps.
"""
import os
import sys
import time

# Redraws closer together than this are skipped: a bar over a million fast
# samples must not cost more than the samples.
REDRAW_SECONDS = 0.1


def on_terminal(stream=None):
    """True when ``stream`` (default: stderr) is a terminal, where a bar is
    drawn unless asked otherwise."""
    stream = sys.stderr if stream is None else stream
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty())


def _clock(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours:
        return "%d:%02d:%02d" % (hours, minutes, seconds)
    return "%d:%02d" % (minutes, seconds)



def _columns():
    """The terminal's width as shutil tells it (COLUMNS first, then the
    terminal), without importing shutil and the archive modules it brings
    for a bar that may never be drawn."""
    try:
        columns = int(os.environ.get("COLUMNS", 0))
    except ValueError:
        columns = 0
    if columns > 0:
        return columns
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns or 80
    except (AttributeError, ValueError, OSError):
        return 80

# What the bar says of the time left: the rate's estimate, nothing (a
# search whose next item may take any time, where an estimate would be
# invented), or the estimate and a bound of so many seconds an item.
ESTIMATE, UNKNOWN = "estimate", "unknown"


class Progress(object):
    """``bar(done)`` redraws the line; ``bar.close()`` erases it.

    ``done`` may be fractional (part of a long sample); ``unit`` names what
    is counted in the rate.  ``left``: ``ESTIMATE`` (the time left at the
    rate so far), ``UNKNOWN`` (the rate only: an unbounded search's next
    sample may take any time) or a number of seconds that no item left can
    take longer than (a time budget): the estimate, marked as one, and the
    bound.
    """

    width = 30

    def __init__(self, total, label, stream=None, enabled=None,
                 unit="samples", clock=time.monotonic, left=ESTIMATE):
        self.total = max(int(total), 1)
        self.label = label
        self.unit = unit
        self.left = left
        self.stream = sys.stderr if stream is None else stream
        self.enabled = on_terminal(self.stream) if enabled is None \
            else enabled
        self.drawn = False
        self.clock = clock
        self.started = clock()
        self.last = None
        self.length = 0

    def line(self, done, now):
        """The text of the bar at ``done`` of ``total``, ``now`` on the
        clock."""
        share = min(max(done / float(self.total), 0.0), 1.0)
        filled = int(self.width * share)
        text = "%s [%s%s] %d/%d" % (self.label, "#" * filled,
                                    "." * (self.width - filled), int(done),
                                    self.total)
        elapsed = now - self.started
        if done > 0 and elapsed > 0:
            rate = done / elapsed
            left = (self.total - done) / rate
            text += " %.3g %s/s" % (rate, self.unit)
            if self.left == ESTIMATE:
                text += ", %s left" % _clock(left)
            elif self.left == UNKNOWN:
                text += ", time left unknown"
            else:
                most = (self.total - done) * float(self.left)
                text += ", about %s left, at most %s" % (
                    _clock(min(left, most)), _clock(most))
        return text

    def __call__(self, done):
        if not self.enabled:
            return
        now = self.clock()
        if self.last is not None and now - self.last < REDRAW_SECONDS \
                and done < self.total:
            return
        self.last = now
        columns = _columns()
        # one column short: a full line makes some terminals wrap
        text = self.line(done, now)[:max(columns - 1, 1)]
        pad = max(self.length - len(text), 0)
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self.length = len(text)
        self.drawn = True

    def close(self):
        """Erase the bar so that the table starts on a clean line."""
        if self.drawn:
            self.stream.write("\r" + " " * self.length + "\r")
            self.stream.flush()
            self.drawn = False
