"""Every output of a sweep, one exporter each: a module with FILE, the file it
writes in the results folder, WHAT, a line that says what it holds, and
write(analysis, path), which writes it and returns None, or why it wrote
nothing. A live sweep and --from run them all, in this order; a new output is
a module here and a line below."""

import os

from . import gbench, plot, summary_csv, tables

EXPORTERS = (tables, summary_csv, plot, gbench)


def export(analysis, folder, stopped=lambda: None):
    """Writes every output into folder, each whole or not at all, until
    stopped() names a signal; [(file, why not)] for those it did not write."""
    problems = []
    for exporter in EXPORTERS:
        path = os.path.join(folder, exporter.FILE)
        part = path + ".part"
        signal = stopped()
        try:
            why = f"stopped by {signal} first" if signal else exporter.write(analysis, part)
            if not why:
                os.replace(part, path)
        except OSError as error:
            why = f"cannot write it: {error.strerror}"
        if why:
            try:
                os.remove(part)
            except OSError:
                pass
            problems.append((exporter.FILE, why))
    return problems
