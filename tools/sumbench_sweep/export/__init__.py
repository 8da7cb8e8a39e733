"""Every output of a sweep, one exporter each: a module with FILE, the file it
writes in the results folder, WHAT, a line that says what it holds, and
write(analysis, path), which writes it and returns None, or why it wrote
nothing. A live sweep and --from run them all, in this order; a new output is
a module here and a line below."""

import os

from . import gbench, plot, summary_csv, tables

EXPORTERS = (tables, summary_csv, plot, gbench)


def export(analysis, folder):
    """Writes every output into folder; [(file, why not)] for those it did not."""
    problems = []
    for exporter in EXPORTERS:
        try:
            why = exporter.write(analysis, os.path.join(folder, exporter.FILE))
        except OSError as error:
            why = f"cannot write it: {error.strerror}"
        if why:
            problems.append((exporter.FILE, why))
    return problems
