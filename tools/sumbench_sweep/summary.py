"""From run records to cells: a pure function of what the sweep recorded.

A cell is one program at one n. Its estimate is the median of its quiet runs'
med lines, with a distribution-free 95% interval; where those runs fall into
separated groups, each group is a mode. Nothing here runs anything or reads a
clock, so a results folder alone gives the same cells as the live sweep did.
"""

import bisect
import dataclasses
import math
import statistics

from . import machine, schedule

# The fewest runs that give a 95% interval of the median from order
# statistics: 1 - 2 * 0.5^6 = 96.9%.
MIN_RUNS = 6
CONFIDENCE = 0.95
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
# Two groups are two modes when the gap between them is this many times the
# larger of their spreads (median absolute deviation, or one counter step per
# call, whichever is larger), at least MODE_GAP of the lower group's median,
# and each holds at least MODE_RUNS runs (see separation).
MODE_SEPARATION = 4.0
MODE_GAP = 0.03
MODE_RUNS = 2

@dataclasses.dataclass
class Mode:
    median: float
    runs: int
    share: float  # of the cell's quiet runs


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


def median_interval(values, confidence=CONFIDENCE):
    """(lower, upper): order statistics that hold the median with at least the
    given confidence, whatever the distribution; None for too few values."""
    k = len(values)
    v = sorted(values)
    tail = (1 - confidence) / 2
    # The largest rank l with P(Binomial(k, 1/2) < l) <= tail. Each term's
    # logarithm, not its exact integer: for thousands of runs the integers
    # run to thousands of digits; a term too small for a float adds nothing.
    cumulative, rank = 0.0, 0
    whole = math.lgamma(k + 1) - k * math.log(2)
    for i in range(k + 1):
        cumulative += math.exp(whole - math.lgamma(i + 1) - math.lgamma(k - i + 1))
        if cumulative > tail:
            break
        rank = i + 1
    if rank < 1:
        return None
    return v[rank - 1], v[k - rank]


def mad(values):
    m = statistics.median(values)
    return statistics.median(abs(x - m) for x in values)


def find_modes(values, floor):
    """The groups of values that are separated modes, lowest first, or [values]."""
    v = sorted(values)
    best = None
    # Only where two neighbours stand MODE_GAP of the least value apart can
    # the gap be MODE_GAP of the lower group's median: a cell of thousands of
    # runs has a handful of such places, not thousands to weigh.
    for i in range(MODE_RUNS, len(v) - MODE_RUNS + 1):
        if v[i] - v[i - 1] < MODE_GAP * v[0]:
            continue
        score = separation(v[:i], v[i:], floor)
        if score is not None and (best is None or score > best[0]):
            best = (score, i)
    if best is None:
        return [v]
    i = best[1]
    return find_modes(v[:i], floor) + find_modes(v[i:], floor)


# The machine as the bounds take it: each reading of the probe is the median
# over the quiet runs, as the estimates are medians of those runs; a slow
# spell or a cold start moves a few readings, not their median.
def parameters(bench):
    """{reading: its median over the quiet good runs (all good runs where
    none is quiet)} for every reading that some run has, of [Classified]."""
    good = [c for c in bench if c.run.ok and c.run.readings]
    return readings_of([c.run for c in good if not c.busy] or [c.run for c in good])


def readings_of(runs):
    """{reading: its median over the runs} for every reading that some run has."""
    values = {}
    for p in machine.READINGS:
        readings = [r.readings[p.name] for r in runs if p.name in r.readings]
        if readings:
            values[p.name] = statistics.median(readings)
    return values


def timer_costs(runs):
    """{label: counter cycles of one timed call}, from the runs at n = 1."""
    return {r.label: r.med for r in runs if r.kind == "timer" and r.ok}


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
    cell.readings = readings_of(chosen)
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


# Modes are regimes when they follow each other in time: no more than this
# share of the runs lies out of its mode's stretch, and fewer than half of
# the smallest mode's runs but one.
REGIME_STRAYS = 0.1


def in_turn(runs, members):
    """Whether the groups of runs (members, a list each) came one after the
    other over the runs' order, each over a stretch of its own, but for a few
    strays: the runs out of place are those left out of the longest sequence
    that visits the groups in the order of their median positions."""
    position = {id(r): k for k, r in enumerate(runs)}
    centre = [statistics.median(position[id(r)] for r in g) for g in members]
    order = sorted(range(len(members)), key=lambda i: (centre[i], i))
    rank = {id(r): order.index(i) for i, g in enumerate(members) for r in g}
    sequence = [rank[id(r)] for r in runs if id(r) in rank]
    # The longest non-decreasing subsequence, by patience.
    tails = []
    for x in sequence:
        k = bisect.bisect_right(tails, x)
        tails[k:k + 1] = [x]
    strays = len(sequence) - len(tails)
    return strays <= min(REGIME_STRAYS * len(sequence), (min(map(len, members)) - 1) / 2)


def separation(low, high, floor):
    """How far apart two groups of values are, low below high, in spreads,
    where they are separated, else None: the gap between them is
    MODE_SEPARATION times the larger of their spreads (median absolute
    deviations, or floor), and MODE_GAP of low's median."""
    gap = min(high) - max(low)
    spread = max(mad(low), mad(high), floor)
    if gap < MODE_SEPARATION * spread or gap < MODE_GAP * statistics.median(low):
        return None
    return gap / spread if spread else math.inf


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


def reference_sums(runs):
    """{n: the reference program's sum}, from its good runs."""
    return {r.n: r.sum for r in runs if r.kind == "reference" and r.ok}


def relative_errors(runs, labels, sizes):
    """{(label, n): |sum - reference| / |reference|}, or None where either is missing.

    A zero reference sum gives 0 for an equal sum and None (no ratio) otherwise."""
    reference = reference_sums(runs)
    first = {}
    for r in runs:
        if r.kind == "bench" and r.ok:
            first.setdefault((r.label, r.n), r.sum)
    errors = {}
    for label in labels:
        for n in sizes:
            s, exact = first.get((label, n)), reference.get(n)
            if s is None or exact is None:
                errors[label, n] = None
            elif exact == 0:
                errors[label, n] = 0.0 if s == 0 else None
            else:
                errors[label, n] = abs(s - exact) / abs(exact)
    return errors


def overlap(a, b):
    """Whether two cells' 95% intervals overlap (None when either has none)."""
    if a.lower is None or b.lower is None:
        return None
    return a.lower <= b.upper and b.lower <= a.upper
