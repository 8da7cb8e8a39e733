"""A sweep's meta and runs to its analysis, once: the cells with their marks
and bounds, every bench run as classified once (busy or quiet, and why), the
relative errors, the counter's step and the machine's parameters. Every output and the live sweep's re-runs read it.
"""

import collections
import dataclasses
import math
import statistics

from . import bounds, busy, machine, marks, stats, summary, sums


@dataclasses.dataclass
class Analysis:
    meta: object  # meta_json.Meta
    runs: list  # [runs_csv.Run]
    bench: list  # [busy.Classified]: every bench run, busy or quiet, in the order they ran
    rule: object  # busy.Rule: the baselines it classified them by
    cells: dict  # {(label, n): summary.Cell}, the compared programs' and the bounds'
    errors: dict  # {(label, n): relative error of the printed sum, or None}
    step: float  # the counter's step, or None
    parameters: dict  # {reading: its value over the sweep}
    ratio: float  # core cycles per counter cycle, or None when unknown
    ratio_range: tuple  # (low, high): the 10th and 90th percentiles of the runs' ratios, or None
    timer: dict  # {label: counter cycles of a timed call at n = 1}

    @property
    def baseline(self):
        """The load probe's busy.Baseline."""
        return self.rule.baseline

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

    @property
    def places(self):
        """{label: where --placement put its matrix} of the programs it moved."""
        return self.meta.places


def counter_step(meta, runs):
    """The counter's step: the largest that any probe saw, since a reading
    across an interrupt can only make a step look finer."""
    steps = [meta.machine.step] + [r.readings.get("step") for r in runs]
    return max((float(x) for x in steps if x), default=None)


def cells_of(bench, labels, sizes, step=None, timer=None):
    """summary.summarise, with each cell's marks."""
    cells = summary.summarise(bench, labels, sizes, step, timer)
    for cell in cells.values():
        cell.marks = marks.of(cell)
    return cells


def short_cells(cells, seconds_left=math.inf):
    """The cells to run again, in that order: those with no failed run and
    too few quiet runs for an interval, or a wide one (the marks b and ~),
    the cheapest to clear of both first (to_clear). One that would take
    longer than the seconds left is not run again at all, so that the time
    goes to the cells it can mend: on a busy host, a cell of 5 ms runs whose
    interval is 5% wide clears in a fraction of a second, while one of half
    a second whose runs spread by 15% would take minutes."""
    short = [c for c in cells.values() if c.runs and not c.failed and
             (marks.FEW_QUIET in c.marks or marks.WIDE in c.marks)]
    cost = {(c.label, c.n): to_clear(c) for c in short}
    return sorted((key for key, seconds in cost.items()
                   if seconds <= seconds_left and seconds < math.inf), key=cost.get)


def to_clear(c):
    """Seconds of runs until the cell c has MIN_RUNS quiet runs and an
    interval within WIDE, as far as its runs so far tell: the runs that its
    estimate's runs, spread as they are, need for such an interval
    (stats.runs_within), of which a share will be busy, as so far. Short of
    quiet runs, its interval is of busy runs too, and says nothing of what
    the quiet ones will give."""
    needed = summary.MIN_RUNS
    if (marks.FEW_QUIET not in c.marks and c.half_width is not None and
            c.half_width > summary.WIDE):
        # The estimate's runs may be one mode of the quiet ones, which the
        # runs to come fall into in the same share.
        within = stats.runs_within([r.med for r in c.used], summary.WIDE)
        if within == math.inf:
            return math.inf
        needed = max(needed, math.ceil(within * c.quiet_runs / len(c.used)))
    quiet_share = (c.quiet_runs + 1) / (c.runs + 2)  # none quiet yet is not never
    return max(needed - c.quiet_runs, 1) / quiet_share * (c.seconds or 0)


def nearest(run, candidates):
    """The candidate run that ran closest to run, on its CPU where two are
    as close; None without one."""
    return min(candidates, default=None,
               key=lambda c: (abs(c.seq - run.seq), c.cpu != run.cpu))


def references_of(meta, runs):
    """{(kernel label, n): {reference order: the good runs of the bound
    program that measures it there (bounds.pairs)}}: busy ones too, since a
    run paired with a busy one ran in the same state of the machine."""
    good = {}
    for r in runs:
        if r.kind == "bench" and r.ok:
            good.setdefault((r.label, r.n), []).append(r)
    return {(label, n): {order: good.get((bound, n), []) for order, bound in paired.items()}
            for label, paired in bounds.pairs(meta.programs).items() for n in meta.sizes}


def set_bounds(cells, programs, references, model):
    """Gives each cell of a program with an order its bound, efficiency and
    limit, run by run: each run behind the estimate is paired with the runs
    of its order's references that ran closest to it, at the same n, and its
    bound comes from them and the probe's readings (the sweep's `model`).
    A neighbour that slows the machine for a while slows both of a pair, and
    drops out of their ratio.

    The probe's readings are the medians over the cell's runs, not the one
    before each run: a reading of a few milliseconds says little of a run
    ten times as long where the machine's state turns every 10 to 60 ms, as
    on an Intel Xeon guest (family 6, model 207), where the intervals of the
    efficiency of the chain-bound cells came out two to four times as wide
    with each run's own reading. The add of a chain, though, is the
    machine's in core cycles (model.add_core), which the probe's own chain
    sometimes reads slow (machine.add_core_cycles), at the clock that the
    probe read last, nearest the runs, as the clock can step while the
    probe runs (older sweeps' probes did not read it)."""
    for (label, n), cell in cells.items():
        if label not in programs or not cell.used:
            continue
        order, places = programs[label]
        readings = dict(cell.readings)
        if model.add_core and readings.get("ratio_end"):
            readings["add"] = model.add_core / readings["ratio_end"]
        machine = dataclasses.replace(model, parameters={**model.parameters, **readings},
                                      places=places)
        pairs = []
        for run in cell.used:
            measured = {}
            for reference, candidates in references.get((label, n), {}).items():
                paired = nearest(run, candidates)
                if paired is not None:
                    measured[bounds.REFERENCES[reference]] = paired.med
            bound, limit = bounds.of(order, n, label,
                                     dataclasses.replace(machine, measured=measured))
            if bound is None:
                cell.no_bound = limit
                break
            pairs.append((bound / run.med, bound, limit))
        else:
            set_efficiency(cell, pairs)


def set_efficiency(cell, pairs):
    """The cell's bound and efficiency from its runs' [(efficiency, bound,
    limit)]: their medians, the efficiency's 95% interval, and the limit
    that binds most of them; "none" where the kernel runs below
    bounds.NO_LIMIT of its bound, which then stays the nearest."""
    ratios = [e for e, _, _ in pairs]
    cell.efficiency = statistics.median(ratios)
    cell.bound = statistics.median(b for _, b, _ in pairs)
    interval = stats.median_interval(ratios)
    if interval:
        cell.efficiency_lower, cell.efficiency_upper = interval
    counts = collections.Counter(limit for _, _, limit in pairs)
    cell.limit = max(counts, key=lambda limit: (counts[limit], -bounds.LIMITS.index(
        bounds.LIMIT[limit])))
    if cell.efficiency < bounds.NO_LIMIT:
        cell.nearest, cell.limit = cell.limit, "none"


def analyse(meta, runs):
    """The Analysis of a sweep, from its meta_json.Meta and runs alone."""
    rule = busy.rule(runs, meta.machine.kept_baseline, meta.load_unit, meta.machine.caches)
    bench = busy.classify(runs, rule)
    step = counter_step(meta, runs)
    timer = machine.timer_costs(runs)
    cells = cells_of(bench, meta.labels + meta.bound_labels, meta.sizes, step, timer)
    values = machine.parameters(bench)
    model = bounds.Machine(values, meta.machine.caches, meta.machine.malloc_places, {}, timer,
                           machine.add_core_cycles(bench))
    # {label: (order, {n: where its matrix lies})} of the compared programs.
    programs = {p.label: (p.order, meta.places_found(p.label))
                for p in meta.programs if p.label in meta.labels}
    set_bounds(cells, programs, references_of(meta, runs), model)
    errors = sums.relative_errors(runs, meta.labels, meta.sizes)
    ratios = [c.run.readings["ratio"] for c in bench if "ratio" in c.run.readings]
    ratio_range = ((busy.quantile(ratios, 0.1), busy.quantile(ratios, 0.9))
                   if ratios else None)
    return Analysis(meta, runs, bench, rule, cells, errors, step, values,
                    busy.core_ratio(values), ratio_range, timer)
