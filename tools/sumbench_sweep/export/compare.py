"""Two sweeps side by side: every program and n that both have, and whether
their 95% intervals are apart."""

from .. import summary
from .tables import cell_text, format_table


def lines(a, b):
    """Lines comparing the estimates of the analyses a and b."""
    rows = [["program", "n", "A", "B", "B / A", ""]]
    for label in a.labels:
        for n in a.sizes:
            cell_a, cell_b = a.cells.get((label, n)), b.cells.get((label, n))
            if cell_b is None:
                continue
            if not cell_a.estimate or not cell_b.estimate:
                rows.append([label, str(n), cell_text(cell_a), cell_text(cell_b), "-", ""])
                continue
            verdict = {True: "", False: "differs", None: "no interval"}[summary.overlap(cell_a,
                                                                                          cell_b)]
            rows.append([label, str(n), cell_text(cell_a), cell_text(cell_b),
                         f"{cell_b.estimate / cell_a.estimate:.3f}", verdict])
    if len(rows) == 1:
        return ["compare: the two sweeps have no program and n in common"]
    out = format_table(rows) + ["differs: the two 95% intervals do not overlap; where they do, "
                                "the difference is within the noise of the sweeps"]
    if any(row[-1] == "no interval" for row in rows):
        out.append("no interval: too few runs in either sweep for a 95% interval")
    return out
