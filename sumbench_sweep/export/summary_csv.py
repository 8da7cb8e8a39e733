"""summary.csv: one row per cell, every number as the analysis has it."""

import csv

from .. import marks
from ..units import level, matrix_bytes

FILE = "summary.csv"
WHAT = "one row per program and n: the estimate, its marks and its bound"


def _number(x):
    return "" if x is None else repr(x)


# The columns, in order, each with its value for a cell: the marks as letters,
# then a column of its own for each, 1 where the cell carries it.
COLUMNS = (
    ("program", lambda c, a: c.label),
    ("n", lambda c, a: c.n),
    ("placement", lambda c, a: _number(a.places.get(c.label))),
    ("bytes", lambda c, a: matrix_bytes(c.n)),
    ("level", lambda c, a: level(c.n, a.caches)),
    ("R", lambda c, a: _number(c.R)),
    ("runs", lambda c, a: c.runs),
    ("failed", lambda c, a: c.failed),
    ("busy", lambda c, a: c.busy),
    ("busy_why", lambda c, a: " ".join(f"{why} {count}" for why, count in sorted(c.busy_why.items()))),
    ("busy_excess", lambda c, a: _number(c.busy_excess)),
    ("quiet", lambda c, a: c.quiet_runs),
    ("sum", lambda c, a: _number(c.used[0].sum if c.used else None)),
    ("estimate", lambda c, a: _number(c.estimate)),
    ("lower", lambda c, a: _number(c.lower)),
    ("upper", lambda c, a: _number(c.upper)),
    ("modes", lambda c, a: " | ".join(f"{m.median!r} {m.share:.3f}" for m in c.modes)),
    ("mode", lambda c, a: _number(c.mode)),
    ("regimes", lambda c, a: int(c.regimes)),
    ("cpus", lambda c, a: "" if c.cpus is None else f"CPU {c.cpus[0]} / CPU {c.cpus[1]} = {c.cpus[2]!r}"),
    ("settling", lambda c, a: _number(c.settling)),
    ("timer_share", lambda c, a: _number(c.timer_share)),
    ("step_share", lambda c, a: _number(c.step_share)),
    ("marks", lambda c, a: marks.text(c)),
    ("bound", lambda c, a: _number(c.bound)),
    ("limit", lambda c, a: c.limit or c.no_bound),
    ("efficiency", lambda c, a: _number(c.efficiency)),
    ("efficiency_lower", lambda c, a: _number(c.efficiency_lower)),
    ("efficiency_upper", lambda c, a: _number(c.efficiency_upper)),
) + tuple((f"mark_{m.name}", lambda c, a, m=m: int(m in c.marks)) for m in marks.MARKS)


def write(analysis, path):
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f)
        out.writerow(name for name, _ in COLUMNS)
        for cell in analysis.cells.values():
            out.writerow(value(cell, analysis) for _, value in COLUMNS)
