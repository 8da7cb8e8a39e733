"""Two sweeps side by side: every program and n that both have, and whether
their 95% intervals are apart; what only one has, and whether the two ran on
one machine, said."""

from .. import summary
from ..text import shown
from .tables import cell_text, format_table

# Two counter rates closer than this are the same counter.
SAME_RATE = 0.005


def machine_lines(a, b):
    """What tells the two machines apart, and so what B / A means; and the
    factor that turns A's counter cycles into B's counter's time, or None
    where they count alike."""
    fa, fb = a.meta.machine, b.meta.machine
    lines, scale = [], None
    who = [f"{shown(f.host or 'an unknown host')} ({shown(f.model)}" +
           (f", family {f.family}, model {f.cpu_model})" if f.family is not None else ")")
           for f in (fa, fb)]
    if who[0] != who[1]:
        lines.append(f"two machines: A ran on {who[0]}, B on {who[1]}")
    ha, hb = fa.counter_hz, fb.counter_hz
    if ha and hb and abs(ha / hb - 1) > SAME_RATE:
        scale = hb / ha
        lines.append(f"their counters tick at {ha / 1e9:.3f} and {hb / 1e9:.3f} GHz: B / A is the "
                     "ratio of their times per element, A's counter cycles taken at B's rate")
    elif (not ha or not hb) and who[0] != who[1]:
        lines.append("a counter's rate is unknown: B / A divides counter cycles that may tick at "
                     "two rates")
    return lines, scale


def place(result, label, n):
    """Where a program's matrix lay at n in a sweep, modulo 64, as found; or
    None where the sweep did not find it."""
    return result.meta.places_found(label).get(n)


def lines(a, b):
    """Lines comparing the estimates of the analyses a and b."""
    head, scale = machine_lines(a, b)
    rows = [["program", "n", "A", "B", "B / A", ""]]
    only = {"A": [], "B": []}
    for label in dict.fromkeys(a.labels + b.labels):
        for n in sorted(set(a.sizes) | set(b.sizes)):
            cell_a, cell_b = a.cells.get((label, n)), b.cells.get((label, n))
            if cell_a is None or cell_b is None:
                if cell_a or cell_b:
                    only["A" if cell_b is None else "B"].append(f"{label} n={n}")
                continue
            if not cell_a.estimate or not cell_b.estimate:
                rows.append([label, str(n), cell_text(cell_a), cell_text(cell_b), "-", ""])
                continue
            ratio = cell_b.estimate / (cell_a.estimate * (scale or 1))
            verdict = ("" if scale else
                       {True: "", False: "differs", None: "no interval"}[summary.overlap(cell_a,
                                                                                          cell_b)])
            places = place(a, label, n), place(b, label, n)
            if None not in places and places[0] != places[1]:
                # Another place is another order of additions for the vector build.
                verdict = f"the matrix at {places[0]} in A, {places[1]} in B (mod 64)"
            rows.append([label, str(n), cell_text(cell_a), cell_text(cell_b), f"{ratio:.3f}",
                         verdict])
    out = head[:]
    if len(rows) == 1:
        out.append("compare: the two sweeps have no program and n in common")
    else:
        out += format_table(rows)
        if not scale:
            out.append("differs: the two 95% intervals do not overlap; where they do, the "
                       "difference is within the noise of the sweeps")
        if any(row[-1] == "no interval" for row in rows):
            out.append("no interval: too few runs in either sweep for a 95% interval")
    for side, cells in only.items():
        if cells:
            out.append(f"only in {side}: {', '.join(cells)}")
    return out
