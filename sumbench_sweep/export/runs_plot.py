"""runs.png: every bench run's cost over its cell's estimate against the time
it ran, busy runs hollow and coloured by why, and beneath, the probe's
readings over quiet: a busy spell, a regime or a shared CPU, seen without
reading runs.csv."""

import datetime

from .. import busy
from . import plot

FILE = "runs.png"
WHAT = "every run's cost over its cell's estimate against time, and the probe's readings"
# (why, colour, legend); None is a quiet run.
REASONS = [(None, "#404040", "quiet"),
           ("load", "#ff7f0e", "busy: load probe"),
           ("far", "#9467bd", "busy: memory-side probe"),
           ("clock", "#1f77b4", "busy: clock chains disagree"),
           ("cpu", "#d62728", "busy: lost its CPU")]
CODE = {why: k for k, (why, _, _) in enumerate(REASONS)}
# The cost axis, and the probes' in percent over quiet: a point beyond an
# axis is drawn at its edge.
LOW, HIGH = 0.5, 4.0
PROBE_LOW, PROBE_HIGH = -50.0, 400.0


def over(column):
    """gnuplot's expression for a probe's column, in percent, held within its axis."""
    x = f"({column} * 100)"
    return f"{x} > {PROBE_HIGH!r} ? {PROBE_HIGH!r} : {x} < {PROBE_LOW!r} ? {PROBE_LOW!r} : {x}"


def data(analysis):
    """A line per good bench run whose cell has an estimate: the seconds
    since the first such run, its med over the estimate, the code of why it
    was busy, and the load and memory-side probes' readings over quiet
    (NaN where not read)."""
    rule = analysis.rule
    rows, first = [], None
    for c in analysis.bench:
        cell = analysis.cells.get((c.run.label, c.run.n))
        if not c.run.ok or cell is None or not cell.estimate:
            continue
        when = datetime.datetime.fromisoformat(c.run.start)
        first = first or when
        load, far = busy.load_reading(c.run, rule.unit), c.run.readings.get("load_far")
        over = (f"{load / rule.quiet_load - 1!r}" if load is not None and rule.quiet_load
                else "NaN")
        far_over = f"{far / rule.far - 1!r}" if far is not None and rule.far else "NaN"
        rows.append(f"{(when - first).total_seconds()!r} {c.run.med / cell.estimate!r} "
                    f"{CODE[c.why]} {over} {far_over}\n")
    return "".join(rows)


def script(analysis):
    data_ = plot.quoted(plot.DATA)
    clamped = f"($2 > {HIGH!r} ? {HIGH!r} : $2 < {LOW!r} ? {LOW!r} : $2)"
    lines = [
        "set terminal pngcairo noenhanced size 1100,750 font ',10'",
        f"set output {plot.quoted(plot.IMAGE)}",
        "set multiplot",
        "set lmargin 12",
        "set rmargin 28",
        "set key outside right top",
        "set grid ytics",
        "set format x ''",
        "set origin 0,0.36",
        "set size 1,0.64",
        "set logscale y",
        f"set yrange [{LOW!r}:{HIGH!r}]",
        "set ylabel 'run cost / its cell estimate'",
        "set title 'sumbench: every run against time (open circles: busy runs, by why)'",
        "plot 1 with lines lc 'gray60' notitle, \\\n     " + ", \\\n     ".join(
            f"{data_} using 1:($3 == {CODE[why]} ? {clamped} : 1/0) with points "
            f"pt {7 if why is None else 6} ps {0.4 if why is None else 0.9} lc rgb '{colour}' "
            f"title {plot.quoted(legend)}"
            for why, colour, legend in REASONS),
        "unset title",
        "unset logscale y",
        "set format x",
        "set xlabel 'seconds since the first run'",
        "set origin 0,0",
        "set size 1,0.38",
        "set ylabel 'probe over quiet'",
        "set format y '%+.0f%%'",
        f"set yrange [{PROBE_LOW!r}:{PROBE_HIGH!r}]",
        f"plot {data_} using 1:({over('$4')}) with points pt 7 ps 0.3 lc rgb '#ff7f0e' "
        "title 'load probe', \\\n"
        f"     {data_} using 1:({over('$5')}) with points pt 7 ps 0.3 lc rgb '#9467bd' "
        "title 'memory-side probe', \\\n"
        f"     {busy.BUSY * 100!r} with lines dt 2 lc rgb '#ff7f0e' notitle, \\\n"
        f"     {busy.BUSY_FAR * 100!r} with lines dt 2 lc rgb '#9467bd' notitle",
        "unset multiplot",
    ]
    return lines


def write(analysis, path):
    skipped = plot.cannot_draw(analysis)
    if skipped:
        return skipped
    plot.draw(data(analysis), script(analysis), path)
    return None
