"""From run records to cells: a pure function of what the sweep recorded.

A cell is one program at one n. Its estimate is the median of its quiet runs'
med lines, with a distribution-free 95% interval; where those runs fall into
separated groups, each group is a mode. Nothing here runs anything or reads a
clock, so a results folder alone gives the same cells as the live sweep did.
"""

import dataclasses
import math
import statistics

from . import machine

# A run is busy when the load probe just before it read more than this share
# above the sweep's quiet baseline: on a shared machine a busy period reads
# 20-50% over quiet, and quiet readings stay within a few percent. The probe
# counts core cycles (its counter cycles times the clock ratio read beside
# it), so that a core whose clock boosts or slows does not read as busy.
BUSY = 0.10
# The quiet baseline is this quantile of all the probe's readings of a sweep,
# or a lower baseline kept from an earlier sweep on the same machine, which
# sees a sweep that was busy most of the time. A kept baseline that fewer
# than KEPT_QUIET of the sweep's runs read quiet against is not taken: it
# comes from another machine or one odd reading, and would make every run
# of the sweep read busy.
BASELINE_QUANTILE = 0.10
KEPT_QUIET = 0.02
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
# A cell's timed calls were still settling when, in most of its runs of R >= 2,
# their median lies more than this share above their fastest: the calls fall
# call by call as the matrix moves into the caches, while a settled run's
# calls lie within a few percent of each other.
SETTLING = 0.08
# Two groups are two modes when the gap between them is this many times the
# larger of their spreads (median absolute deviation, or one counter step per
# call, whichever is larger), at least MODE_GAP of the lower group's median,
# and each holds at least MODE_RUNS runs.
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
    quiet: int = 0
    busy_excess: float = None  # how far over quiet the probe read on its busy runs (median)
    estimate: float = None  # counter cycles per element, None when no run succeeded
    lower: float = None  # the 95% interval of the median, None with too few runs
    upper: float = None
    modes: list = dataclasses.field(default_factory=list)  # two or more, or empty
    # (the modes, the estimate and the interval are of the quiet runs, or of all
    # the good runs where the quiet ones are too few: the mark b)
    mode: int = None  # the index of the mode the estimate is from
    R: int = None  # the repetition count of its runs (the largest, should they differ)
    seconds: float = None  # the mean time of a run, its probe left out
    settling: float = None  # the median of (med - min) / med over its runs of R >= 2
    # The medians of the probe's readings before the runs of its estimate: the
    # machine as it ran for them, clock and all, which its bound takes.
    readings: dict = dataclasses.field(default_factory=dict)
    timer_share: float = None  # the fixed cost of a timed call over a call
    step_share: float = None  # one counter step over a call
    marks: list = dataclasses.field(default_factory=list)  # [marks.Mark], set by the analysis
    bound: float = None  # the least cost of its order on this machine, or None
    limit: str = ""  # what binds it, or why there is no bound

    @property
    def efficiency(self):
        """bound / estimate: 1.00 is at the bound."""
        if self.bound is None or not self.estimate:
            return None
        return self.bound / self.estimate

    @property
    def half_width(self):
        if self.lower is None or not self.estimate:
            return None
        return max(self.upper - self.estimate, self.estimate - self.lower) / self.estimate


def quantile(values, q):
    """The q-quantile by linear interpolation between order statistics."""
    v = sorted(values)
    position = q * (len(v) - 1)
    low = math.floor(position)
    high = min(low + 1, len(v) - 1)
    return v[low] + (v[high] - v[low]) * (position - low)


def median_interval(values, confidence=CONFIDENCE):
    """(lower, upper): order statistics that hold the median with at least the
    given confidence, whatever the distribution; None for too few values."""
    k = len(values)
    v = sorted(values)
    tail = (1 - confidence) / 2
    # The largest rank l with P(Binomial(k, 1/2) < l) <= tail.
    cumulative, rank = 0.0, 0
    for i in range(k + 1):
        cumulative += math.comb(k, i) / 2 ** k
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
    for i in range(MODE_RUNS, len(v) - MODE_RUNS + 1):
        low, high = v[:i], v[i:]
        gap = high[0] - low[-1]
        spread = max(mad(low), mad(high), floor)
        if gap >= MODE_SEPARATION * spread and gap >= MODE_GAP * statistics.median(low):
            score = gap / spread if spread else math.inf
            if best is None or score > best[0]:
                best = (score, i)
    if best is None:
        return [v]
    i = best[1]
    return find_modes(v[:i], floor) + find_modes(v[i:], floor)


def load(run):
    """The load probe's reading before a run, in core cycles per float, or
    None. Before the probe read its clock against a multiply chain, its ratio
    could not be trusted: those sweeps' readings stay in counter cycles."""
    p = run.probe
    if "load" not in p:
        return None
    return p["load"] * p["ratio"] if "ratio_imul" in p else p["load"]


def load_unit(runs):
    """What summary.load counts in, for a sweep's runs."""
    core = any("ratio_imul" in r.probe for r in runs)
    return "core cycles per float" if core else "counter cycles per element"


@dataclasses.dataclass(frozen=True)
class Baseline:
    """The load probe's quiet reading, and where it comes from."""

    value: float  # None without any reading
    # "sweep": ours, with no kept one below it; "kept": the kept one, below
    # ours; "not taken": ours, where the kept one was too low to be true.
    source: str
    ours: float = None  # the sweep's BASELINE_QUANTILE
    kept: float = None

    @property
    def to_keep(self):
        """What later sweeps on this machine should start from: ours, unless
        the sweep read busy against the kept one, which then stays."""
        if self.source == "kept" and self.ours > (1 + BUSY) * self.kept:
            return self.kept
        return self.ours


def baseline(runs, kept=None):
    """The Baseline of the sweep's runs: a low quantile of their readings,
    or a lower one kept from an earlier sweep where it can be true."""
    readings = [load(r) for r in runs if r.kind == "bench" and load(r) is not None]
    if not readings:
        return Baseline(None, "sweep", kept=kept)
    ours = quantile(readings, BASELINE_QUANTILE)
    if not kept or kept >= ours:
        return Baseline(ours, "sweep", ours, kept)
    if sum(x <= (1 + BUSY) * kept for x in readings) < KEPT_QUIET * len(readings):
        return Baseline(ours, "not taken", ours, kept)
    return Baseline(kept, "kept", ours, kept)


def is_busy(run, quiet):
    reading = load(run)
    return bool(quiet and reading is not None and reading > (1 + BUSY) * quiet)


# The machine as the bounds take it: each reading of the probe is the median
# over the quiet runs, as the estimates are medians of those runs; a slow
# spell or a cold start moves a few readings, not their median.
def parameters(runs, quiet):
    """{reading: its median over the quiet good runs (all good runs where
    none is quiet)} for every reading that some run has."""
    good = [r for r in runs if r.kind == "bench" and r.ok and r.probe]
    return readings_of([r for r in good if not is_busy(r, quiet)] or good)


def readings_of(runs):
    """{reading: its median over the runs} for every reading that some run has."""
    values = {}
    for p in machine.READINGS:
        readings = [r.probe[p.name] for r in runs if p.name in r.probe]
        if readings:
            values[p.name] = statistics.median(readings)
    return values


# Where the chains of register adds and of multiplies disagree by more than
# this share, the clock reading of neither can be trusted.
RATIO_AGREEMENT = 0.10


def core_ratio(values):
    """Core cycles per counter cycle from the readings, or None when unknown."""
    add, imul = values.get("ratio"), values.get("ratio_imul")
    if not add or not imul or abs(add / imul - 1) > RATIO_AGREEMENT:
        return None
    return add


def timer_costs(runs):
    """{label: counter cycles of one timed call}, from the runs at n = 1."""
    return {r.label: r.med for r in runs if r.kind == "timer" and r.ok}


def summarise(runs, labels, sizes, quiet=None, step=None):
    """{(label, n): Cell} for every program and size of the sweep; quiet is the
    probe's baseline (None: every run counts as quiet), step the counter's."""
    timer = timer_costs(runs)
    bench = {}
    for r in runs:
        if r.kind == "bench":
            bench.setdefault((r.label, r.n), []).append(r)
    cells = {}
    for label in labels:
        for n in sizes:
            mine = bench.get((label, n), [])
            good = [r for r in mine if r.ok]
            calm = [r for r in good if not is_busy(r, quiet)]
            cell = Cell(label, n, runs=len(mine), failed=len(mine) - len(good),
                        busy=len(good) - len(calm), quiet=len(calm))
            if mine:
                cell.R = max(r.R for r in mine)
                cell.seconds = statistics.mean(r.seconds for r in mine)
            if cell.busy:
                cell.busy_excess = statistics.median(load(r) / quiet - 1
                                                     for r in good if is_busy(r, quiet))
            if good:
                # Too few quiet runs: all of them, busy ones included (the mark b).
                chosen = calm if len(calm) >= MIN_RUNS else good
                meds = [r.med for r in chosen]
                floor = step / (n * n) if step else 0.0
                groups = find_modes(meds, floor)
                # Interference only slows a run, so the estimate is the fastest
                # mode with enough runs for an interval; where no mode has
                # that many, the runs are too few to tell modes from noise.
                mode = next((i for i, g in enumerate(groups) if len(g) >= MIN_RUNS), None)
                if len(groups) > 1 and mode is not None:
                    cell.modes = [Mode(statistics.median(g), len(g), len(g) / len(meds))
                                  for g in groups]
                    cell.mode = mode
                    meds = groups[mode]
                    chosen = [r for r in chosen if meds[0] <= r.med <= meds[-1]]
                cell.readings = readings_of(chosen)
                cell.estimate = statistics.median(meds)
                interval = median_interval(meds)
                if interval:
                    cell.lower, cell.upper = interval
                spreads = [1 - r.min / r.med for r in chosen if r.R >= 2 and r.med > 0]
                if spreads:
                    cell.settling = statistics.median(spreads)
                if cell.estimate > 0:
                    call = cell.estimate * n * n
                    if step:
                        cell.step_share = step / call
                    if label in timer:
                        cell.timer_share = timer[label] / call
            cells[label, n] = cell
    return cells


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
