"""Every output of a sweep, one exporter each: a module with FILE, the file it
writes in the results folder, WHAT, a line that says what it holds, and
write(analysis, path), which writes it and returns None, or a Skipped that
says why it writes nothing (a tool it needs is missing, or nothing to show).
A live sweep and --from run them all, in this order; a new output is a
module here and a line below."""

import os

from ..typed import replace_whole
from . import gbench, plot, runs_plot, summary_csv, tables
from .skipped import Failed, Skipped

EXPORTERS = (tables, summary_csv, plot, runs_plot, gbench)


def export(analysis, folder, stopped=lambda: None):
    """Writes every output into folder, each whole or not at all
    (typed.replace_whole), until stopped() names a signal. Returns
    ([(file, why)] it failed to write, [(file, why)] it skipped): one
    exporter's failure stops none of the others."""
    failed, skipped = [], []
    for exporter in EXPORTERS:
        signal = stopped()
        if signal:
            failed.append((exporter.FILE, f"stopped by {signal} first"))
            continue
        try:
            result = replace_whole(os.path.join(folder, exporter.FILE),
                                   lambda part: exporter.write(analysis, part))
            if isinstance(result, Skipped):
                skipped.append((exporter.FILE, result.why))
        except OSError as error:
            failed.append((exporter.FILE, f"cannot write it: {error.strerror}"))
        except Failed as error:
            failed.append((exporter.FILE, str(error)))
        except Exception as error:  # a fault of the exporter: say it, write the others
            failed.append((exporter.FILE, f"failed: {type(error).__name__}: {error}"))
    return failed, skipped
