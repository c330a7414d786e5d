"""File policy of the command line: readable inputs, writable outputs, atomic writes."""
import os
import tempfile

__all__ = ["PathError", "PLOT_FORMATS", "input_file", "output_file",
           "write_atomically", "plot_format"]

PLOT_FORMATS = (".png", ".pdf", ".svg")


class PathError(ValueError):
    """A path that cannot be read or written as asked."""


def input_file(path, what):
    """``path``, if it is a readable file; ``what`` names it in the error."""
    if not os.path.exists(path):
        raise PathError("%s %s does not exist" % (what, path))
    if not os.path.isfile(path):
        raise PathError("%s %s is not a file" % (what, path))
    if not os.access(path, os.R_OK):
        raise PathError("%s %s cannot be read (permission denied)" % (what, path))
    return path


def output_file(path, formats, what):
    """Refuse an output path up front, before any work is done; None passes."""
    if path is None:
        return None
    ext = os.path.splitext(path)[1].lower()
    if formats and ext not in formats:
        raise PathError("%s %s must end in %s" % (what, path, " or ".join(formats)))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise PathError("cannot write %s %s: folder %s does not exist"
                        % (what, path, folder))
    if os.path.isdir(path):
        raise PathError("cannot write %s %s: it is a folder" % (what, path))
    if not os.access(folder, os.W_OK):
        raise PathError("cannot write %s %s: permission denied" % (what, path))
    return path


def write_atomically(path, writer):
    """Call ``writer(handle)`` on a temporary file beside ``path``, then put
    it in place, so that a failure leaves no partial file."""
    folder = os.path.dirname(os.path.abspath(path))
    ext = os.path.splitext(path)[1]
    fd, tmp = tempfile.mkstemp(prefix=".qova-", suffix=ext, dir=folder)
    try:
        with os.fdopen(fd, "wb") as handle:
            writer(handle)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def plot_format(path):
    """The plot's format from its final name (it is drawn to a temporary one)."""
    return os.path.splitext(path)[1][1:].lower()
