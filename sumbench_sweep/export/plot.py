"""sweep.png: the curves of the compared programs against the matrix's size,
with their 95% intervals and the dashed bound of each order, drawn by gnuplot."""

import os
import shutil
import subprocess
import tempfile

from .. import marks
from ..text import shown
from .skipped import Failed, Skipped
from ..units import human, matrix_bytes

FILE = "sweep.png"
WHAT = "the curves, with their intervals and dashed bounds (needs gnuplot)"
PACKAGE = "gnuplot-nox"
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
           "#17becf", "#bcbd22", "#7f7f7f"]  # ten, so that a sweep of eight places tells each apart
# gnuplot runs in a folder of its own and reads and writes these names there:
# no path from the command line or a results folder enters its script.
DATA, IMAGE = "plot.dat", "plot.png"
TIMEOUT = 60


def quoted(text):
    """A gnuplot string literal of text, which no text can end early: single
    quotes, doubled inside, with no line end nor other control character."""
    return "'" + shown(text).replace("'", "''") + "'"


def drawn(analysis):
    """The compared programs with a result at some size: those that have a
    block in the data, in this order."""
    return [label for label in analysis.labels
            if any(analysis.cells[label, n].estimate for n in analysis.sizes)]


def data(analysis):
    """gnuplot's data: a block per program with a result (gnuplot's index
    skips an empty block, and would give the next program's curve to the
    one before), a line per size with a result: bytes, estimate, whether the
    timer mark holds, the interval, the bound."""
    text = ""
    for label in drawn(analysis):
        text += "# program\n"
        for n in analysis.sizes:
            c = analysis.cells[label, n]
            if c.estimate:
                low, high = (c.lower, c.upper) if c.lower else (c.estimate, c.estimate)
                text += (f"{matrix_bytes(n)} {c.estimate!r} {1 if marks.TIMER in c.marks else 0} "
                         f"{low!r} {high!r} {c.bound if c.bound else 'NaN'}\n")
        text += "\n\n"
    return text


def script(analysis):
    """gnuplot's commands, drawing DATA into IMAGE."""
    caches = analysis.caches
    sizes = [matrix_bytes(n) for n in analysis.sizes]
    smallest = min(sizes) / 1.5
    largest = max(sizes + [size for _, size in caches]) * 1.5
    lines = [
        "set terminal pngcairo noenhanced size 1100,650 font ',10'",
        f"set output {quoted(IMAGE)}",
        "set logscale x 2",
        f"set xrange [{smallest}:{largest}]",
        "set xtics (" + ", ".join(f"'{human(4 ** k)}' {4 ** k}" for k in range(20)
                                  if smallest <= 4 ** k <= largest) + ")",
        "set xlabel 'matrix size (bytes)'",
        "set ylabel 'median counter cycles per element'",
        "set logscale y",
        "set grid ytics",
        "set key outside right top",
        "set title " + quoted("sumbench: cost of summing an n x n float matrix (bars: 95% "
                              "intervals; dashed: each order's bound; open circles: "
                              f"{marks.TIMER.short})"),
    ]
    for name, size in caches:
        lines.append(f"set arrow from {size}, graph 0 to {size}, graph 1 nohead dt 2 lc 'gray40'")
        lines.append(f"set label {quoted(name + ' ' + human(size))} at {size}, graph 0.97 right "
                     "offset -0.5,0 tc 'gray30'")
    curves = []
    blocks = {label: i for i, label in enumerate(drawn(analysis))}
    for k, label in enumerate(analysis.labels):
        colour = COLOURS[k % len(COLOURS)]
        if label not in blocks:
            # In the legend, in its colour, with no curve.
            curves.append(f"NaN with lines lw 2 lc rgb '{colour}' "
                          f"title {quoted(label + ' (no result)')}")
            continue
        i = blocks[label]
        curves.append(f"{quoted(DATA)} index {i} using 1:2 with lines lw 2 "
                      f"lc rgb '{colour}' title {quoted(label)}")
        curves.append(f"{quoted(DATA)} index {i} using 1:2:4:5 with yerrorbars pt 7 ps 0.5 "
                      f"lc rgb '{colour}' notitle")
        curves.append(f"{quoted(DATA)} index {i} using 1:6 with lines dt 2 lw 1.5 "
                      f"lc rgb '{colour}' notitle")
    curves.append(f"{quoted(DATA)} using 1:($3 > 0 ? $2 : 1/0) with points pt 6 ps 1.6 "
                  "lc 'black' notitle")
    lines.append("plot " + ", \\\n     ".join(curves))
    return lines


def cannot_draw(analysis):
    """A Skipped where there is nothing to draw with or nothing to draw, else None."""
    if not shutil.which("gnuplot"):
        return Skipped(f"gnuplot is not installed (Debian: apt-get install {PACKAGE}, "
                       "or tools/install-deps)")
    if not any(c.estimate for c in analysis.cells.values()):
        return Skipped("nothing to draw: no run succeeded")
    return None


def write(analysis, path):
    """Draws the curves into path; returns None, or a Skipped where there
    is nothing to draw with or nothing to draw. gnuplot failing is a fault."""
    skipped = cannot_draw(analysis)
    if skipped:
        return skipped
    draw(data(analysis), script(analysis), path)
    return None


def draw(data_text, script_lines, path):
    """Runs gnuplot on script_lines in a folder of its own, with data_text as
    DATA there, and copies the IMAGE it draws to path."""
    gnuplot = shutil.which("gnuplot")
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, DATA), "w", encoding="utf-8") as f:
            f.write(data_text)
        try:
            done = subprocess.run([gnuplot], input=("\n".join(script_lines) + "\n").encode(),
                                  cwd=work, capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed(f"gnuplot took more than {TIMEOUT} s") from None
        if done.returncode != 0 or not os.path.exists(os.path.join(work, IMAGE)):
            why = (done.stderr.decode(errors="replace").strip().splitlines() or ["no message"])[-1]
            raise Failed(f"gnuplot failed: {shown(why)}")
        shutil.copyfile(os.path.join(work, IMAGE), path)
