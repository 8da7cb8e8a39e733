"""A sweep's meta and runs to its analysis, once: the cells with their marks
and bounds, the relative errors, the quiet baseline, the counter's step and
the machine's parameters. Every output and the live sweep's re-runs read it.
"""

import dataclasses

from . import bounds, marks, summary


@dataclasses.dataclass
class Analysis:
    meta: object  # records.Meta
    runs: list  # [records.Run]
    cells: dict  # {(label, n): summary.Cell}, the compared programs' and the bound's
    errors: dict  # {(label, n): relative error of the printed sum, or None}
    baseline: object  # summary.Baseline: the load probe's quiet reading, and whence
    step: float  # the counter's step, or None
    parameters: dict  # {reading: its value over the sweep}
    ratio: float  # core cycles per counter cycle, or None when unknown
    ratio_range: tuple  # (low, high): the 10th and 90th percentiles of the runs' ratios, or None
    timer: dict  # {label: counter cycles of a timed call at n = 1}

    @property
    def quiet(self):
        """The load probe's quiet reading, or None."""
        return self.baseline.value

    @property
    def labels(self):
        """The compared programs, in the sweep's order."""
        return self.meta.labels

    @property
    def bound_labels(self):
        return self.meta.bound_labels

    @property
    def sizes(self):
        return self.meta.sizes

    @property
    def caches(self):
        return self.meta.machine.caches


def counter_step(meta, runs):
    """The counter's step: the largest that any probe saw, since a reading
    across an interrupt can only make a step look finer."""
    steps = [meta.machine.step] + [r.probe.get("step") for r in runs]
    return max((float(x) for x in steps if x), default=None)


def cells_of(runs, labels, sizes, quiet=None, step=None):
    """summary.summarise, with each cell's marks."""
    cells = summary.summarise(runs, labels, sizes, quiet, step)
    for cell in cells.values():
        cell.marks = marks.of(cell)
    return cells


def short_cells(cells):
    """The cells to run again, in that order: those with no failed run and
    too few quiet runs for an interval, or a wide one; the fewest quiet runs
    first and, among equals, the quickest."""
    short = [c for c in cells.values() if c.runs and not c.failed and
             (c.quiet < summary.MIN_RUNS or c.half_width is None or c.half_width > summary.WIDE)]
    return [(c.label, c.n) for c in sorted(short, key=lambda c: (c.quiet, c.seconds))]


def set_bounds(cells, orders, model):
    """Gives each cell of a program with an order its bound and limit, from
    bounds.of with the bounds.Machine `model`; "none" where the kernel runs
    below bounds.NO_LIMIT of its bound."""
    for (label, n), cell in cells.items():
        if label in orders:
            # The cell's own runs' readings, where its runs have them: its
            # estimate and its bound then see the same clock.
            own = dataclasses.replace(model, parameters={**model.parameters, **cell.readings})
            cell.bound, cell.limit = bounds.of(orders[label], n, label, own)
            if cell.efficiency is not None and cell.efficiency < bounds.NO_LIMIT:
                cell.limit = "none"


def analyse(meta, runs):
    """The Analysis of a sweep, from its records.Meta and runs alone."""
    baseline = summary.baseline(runs, meta.machine.kept_baseline)
    quiet = baseline.value
    step = counter_step(meta, runs)
    streams = meta.bound_labels
    cells = cells_of(runs, meta.labels + streams, meta.sizes, quiet, step)
    values = summary.parameters(runs, quiet)
    timer = summary.timer_costs(runs)
    stream = {}
    for n in meta.sizes:
        estimates = [cells[label, n].estimate for label in streams if cells[label, n].estimate]
        if estimates:
            stream[n] = min(estimates)
    model = bounds.Machine(values, meta.machine.caches, meta.machine.placement, stream, timer)
    set_bounds(cells, {p.label: p.order for p in meta.programs if p.label in meta.labels}, model)
    errors = summary.relative_errors(runs, meta.labels, meta.sizes)
    ratios = [r.probe["ratio"] for r in runs if r.kind == "bench" and "ratio" in r.probe]
    ratio_range = ((summary.quantile(ratios, 0.1), summary.quantile(ratios, 0.9))
                   if ratios else None)
    return Analysis(meta, runs, cells, errors, baseline, step, values, summary.core_ratio(values),
                    ratio_range, timer)
