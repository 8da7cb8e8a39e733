"""From run records to cells: a pure function of what the sweep recorded.

A cell is one program at one n. Its estimate is the median of its quiet runs'
med lines, with a distribution-free 95% interval; where those runs fall into
separated groups, each group is a mode. Nothing here runs anything or reads a
clock, so a results folder alone gives the same cells as the live sweep did.
"""

import dataclasses
import statistics

from . import machine, schedule
from .stats import MODE_RUNS, Mode, find_modes, in_turn, median_interval, separation


# The fewest runs that give a 95% interval of the median from order
# statistics: 1 - 2 * 0.5^6 = 96.9%.
MIN_RUNS = 6
# An interval wider than this on either side of the estimate is wide.
WIDE = 0.03
# A call shorter than this many counter steps cannot be resolved to 1.5%.
MIN_STEPS = 70
# A cell is a timer artefact when the fixed cost of one timed call, measured
# with n = 1, is more than this share of a call.
TIMER_SHARE = 0.05
# A cell's timed calls were still settling when, in most of its runs that
# can be, their median lies more than this share above their fastest: the
# calls fall call by call as the matrix moves into the caches, while a
# settled run's calls lie within a few percent of each other. A run can be
# settling only where its R untimed calls made fewer passes over the matrix
# than settle it (schedule.WARM_PASSES); after more, a fastest call far
# below the median is the low tail of many short calls, or of a busy host.
SETTLING = 0.08


@dataclasses.dataclass
class Cell:
    label: str
    n: int
    runs: int = 0  # runs attempted, re-queued ones included
    failed: int = 0
    busy: int = 0
    quiet_runs: int = 0
    busy_excess: float = None  # how far over quiet the load probe read on its runs busy by it (median)
    # {why: runs}: how many busy runs lost their CPU ("cpu"), read the load
    # probe busy ("load") or the probe of the memory side ("far").
    busy_why: dict = dataclasses.field(default_factory=dict)
    estimate: float = None  # counter cycles per element, None when no run succeeded
    lower: float = None  # the 95% interval of the median, None with too few runs
    upper: float = None
    modes: list = dataclasses.field(default_factory=list)  # two or more, or empty
    # (the modes, the estimate and the interval are of the quiet runs, or of all
    # the good runs where the quiet ones are too few: the mark b)
    mode: int = None  # the index of the mode the estimate is from
    # The modes follow each other in time, each over a stretch of the sweep
    # (a regime), rather than mixing: modes are then in the order they came.
    regimes: bool = False
    # The CPUs whose runs differ: (slower CPU, faster CPU, slower / faster),
    # or None.
    cpus: tuple = None
    used: list = dataclasses.field(default_factory=list)  # [runs_csv.Run] behind the estimate
    R: int = None  # the repetition count of its runs (the largest, should they differ)
    seconds: float = None  # the mean time of a run, its probe left out
    settling: float = None  # the median of (med - min) / med over its runs of R >= 2
    # The medians of the probe's readings before the runs of its estimate: the
    # machine as it ran for them, clock and all.
    readings: dict = dataclasses.field(default_factory=dict)
    timer_share: float = None  # the fixed cost of a timed call over a call
    step_share: float = None  # one counter step over a call
    marks: list = dataclasses.field(default_factory=list)  # [marks.Mark], set by the analysis
    # Set by the analysis for a program with a bound: the median of the bounds
    # of its runs, each from the machine as it ran for the run and the
    # references run beside it; the median of the runs' bound / cost, with its
    # 95% interval; and what binds.
    bound: float = None
    efficiency: float = None
    efficiency_lower: float = None
    efficiency_upper: float = None
    limit: str = ""  # the bounds.LIMIT key of what binds
    # Where none binds ("none"): the key of the nearest bound, which the
    # efficiency is of.
    nearest: str = ""
    no_bound: str = ""  # why a program with an order has no bound, where it has none

    @property
    def half_width(self):
        if self.lower is None or not self.estimate:
            return None
        return max(self.upper - self.estimate, self.estimate - self.lower) / self.estimate


def summarise(bench, labels, sizes, step=None, timer=None):
    """{(label, n): Cell} for every program and size of the sweep, from its
    bench runs as classified ([busy.Classified]); step the counter's, timer
    {label: counter cycles of a timed call}."""
    mine = {}
    for c in bench:
        mine.setdefault((c.run.label, c.run.n), []).append(c)
    return {(label, n): cell_of(label, n, mine.get((label, n), []), step, timer or {})
            for label in labels for n in sizes}


def cell_of(label, n, mine, step, timer):
    """The Cell of a program at n from its classified runs, in the order they ran."""
    good = [c for c in mine if c.run.ok]
    calm = [c.run for c in good if not c.busy]
    cell = Cell(label, n, runs=len(mine), failed=len(mine) - len(good),
                busy=len(good) - len(calm), quiet_runs=len(calm))
    if mine:
        cell.R = max(c.run.R for c in mine)
        cell.seconds = statistics.mean(c.run.seconds for c in mine)
    for c in good:
        if c.busy:
            cell.busy_why[c.why] = cell.busy_why.get(c.why, 0) + 1
    excess = [c.excess for c in good if c.why == "load"]
    if excess:
        cell.busy_excess = statistics.median(excess)
    if not good:
        return cell
    # Too few quiet runs: all of them, busy ones included (the mark b), but
    # those that lost their CPU, whose every call a time slice may stretch.
    held = [c.run for c in good if c.why != "cpu"]
    chosen = calm if len(calm) >= MIN_RUNS else held or [c.run for c in good]
    floor = step / (n * n) if step else 0.0
    cell.cpus = cpu_gap(chosen, floor)
    groups = find_modes([r.med for r in chosen], floor)
    # Interference only slows a run, so the estimate is the fastest mode with
    # enough runs for an interval; where no mode has that many, the runs are
    # too few to tell modes from noise.
    mode = next((i for i, g in enumerate(groups) if len(g) >= MIN_RUNS), None)
    if len(groups) > 1 and mode is not None:
        members = [[r for r in chosen if g[0] <= r.med <= g[-1]] for g in groups]
        cell.regimes = in_turn(chosen, members)
        if cell.regimes:
            # In the order they came: the first regime's first run leads.
            order = sorted(range(len(groups)), key=lambda i: chosen.index(members[i][0]))
            groups, members, mode = ([groups[i] for i in order], [members[i] for i in order],
                                     order.index(mode))
        cell.modes = [Mode(statistics.median(g), len(g), len(g) / len(chosen)) for g in groups]
        cell.mode = mode
        chosen = members[mode]
    meds = [r.med for r in chosen]
    cell.used = chosen
    cell.readings = machine.readings_of(chosen)
    cell.estimate = statistics.median(meds)
    interval = median_interval(meds)
    if interval:
        cell.lower, cell.upper = interval
    spreads = [1 - r.min / r.med for r in chosen
               if 2 <= r.R < schedule.WARM_PASSES and r.med > 0]
    if spreads:
        cell.settling = statistics.median(spreads)
    if cell.estimate > 0:
        call = cell.estimate * n * n
        if step:
            cell.step_share = step / call
        if label in timer:
            cell.timer_share = timer[label] / call
    return cell


def cpu_gap(runs, floor):
    """(slower CPU, faster CPU, ratio of their medians) where the runs on two
    CPUs, MODE_RUNS at least each, fall into separated groups; else None."""
    on = {}
    for r in runs:
        on.setdefault(r.cpu, []).append(r.med)
    groups = sorted((statistics.median(v), cpu, v) for cpu, v in on.items() if len(v) >= MODE_RUNS)
    if len(groups) < 2:
        return None
    (fast, fast_cpu, low), (slow, slow_cpu, high) = groups[0], groups[-1]
    if separation(low, high, floor) is None:
        return None
    return slow_cpu, fast_cpu, slow / fast


def overlap(a, b):
    """Whether two cells' 95% intervals overlap (None when either has none)."""
    if a.lower is None or b.lower is None:
        return None
    return a.lower <= b.upper and b.lower <= a.upper
