"""What the sweep says on standard error while it runs.

At a terminal, one line rewritten in place: the runs done out of the total,
the time taken and left, the current cell and the busy share so far; then
one line to say where the results are. Elsewhere, a line per phase and per
round. With --quiet, nothing but what failed. A failure is always one line
of its own.
"""

import sys

CLEAR = "\r\x1b[K"  # back to the line's start, and erase it


class Progress:
    def __init__(self, stream=None, quiet=False):
        self.stream = stream or sys.stderr
        self.quiet = quiet
        self.live = not quiet and self.stream.isatty()
        self.line = ""  # what the terminal's live line shows

    def _write(self, text):
        try:
            self.stream.write(text)
            self.stream.flush()
        except OSError:
            pass  # a terminal closed under the sweep: nobody to tell

    def _lines(self, text):
        """text, a line of its own, with the live line redrawn below it."""
        self._write((CLEAR if self.line else "") + f"sweep: {text}\n" + self.line)

    def show(self, text):
        """How far the sweep is, after each run: the live line at a terminal."""
        if self.live:
            self.line = f"sweep: {text}"
            self._write(CLEAR + self.line)

    def note(self, text):
        """How far the sweep is, after a phase or a round: a line off a
        terminal, the live line at one."""
        if self.live:
            self.show(text)
        elif not self.quiet:
            self._lines(text)

    def error(self, text):
        """A run that failed, or anything else that went wrong."""
        self._lines(text)

    def result(self, text):
        """What the sweep ends with: a line of its own, after the live line."""
        if self.live and self.line:
            self._write(CLEAR)
            self.line = ""
        if not self.quiet:
            self._write(f"sweep: {text}\n")
