"""The progress bar of a diagnosis, by samples."""
from ..runtime.progress import Progress

__all__ = ["SampleBar"]


class SampleBar(object):
    """progress(done, total) of a diagnosis, drawn as a bar by samples."""

    def __init__(self, enabled):
        self.bar = Progress(1, "searching", enabled=enabled)

    def __call__(self, done, total):
        self.bar.total = max(int(total), 1)
        self.bar(done)

    def close(self):
        self.bar.close()
