"""Which runs were busy, and why, decided by one rule for every run of a
sweep: a run that lost its CPU, before which the probe could not read the
clock, or before which the load probe, or the probe of the memory side,
read busy. The cells, the tables, benchmark.json, the progress line and the
re-runs all read that one rule: the live sweep keeps it run by run (Judge),
and the analysis makes it of the runs recorded, the same way."""

import bisect
import dataclasses

from .units import far_beyond, on_memory_side

# A run is busy when the load probe just before it read more than this share
# above the sweep's quiet baseline: on a shared machine a busy period reads
# 20-50% over quiet, and quiet readings stay within a few percent. The probe
# counts core cycles (its counter cycles times the clock ratio read beside
# it), so that a core whose clock boosts or slows does not read as busy.
BUSY = 0.10
# The same for the probe of the memory side (load_far), whose block lies in
# the shared last-level cache: quiet, it reads within about 10% of its
# baseline; a neighbour streaming through that cache moves it by 30% and more.
# It says something only of runs whose matrix lies beyond L2: on an Intel
# Xeon guest (family 6, model 167), in a default sweep where it read over 20%
# above quiet before 535 of 965 runs, the runs at n <= 512 so marked cost
# what their cells' quiet runs cost (median 0.97 to 1.00 of them, 90% within
# 1.06), while those beyond L2 had the slow tail of a busy run.
BUSY_FAR = 0.20
# A run is busy, too, when it held its CPU for less than its time: another
# process on the same CPU, or the host taking the virtual CPU, stretches
# every call longer than a time slice, while a probe of a few milliseconds
# fits between two slices and sees nothing. It lost the CPU when its seconds
# exceed its CPU time by more than this share of them, beyond the fixed cost
# of starting a process (LOST_OVERHEAD seconds). On an Intel Xeon guest
# (family 6, model 167), with each run started by build/launch and timed
# from its start to its reap: 120 runs alone from 4 ms to 0.7 s spent 0.5 to
# 0.8 ms (median) and at most 3.2 ms beyond their CPU time, and runs of
# 3 ms to 0.1 s beside a process spinning on the other CPU at most 3.8 ms,
# so none lost it; beside a process spinning on their own CPU, runs at
# n = 1024 and 2048 (70 and 250 ms) spent half their time waiting and every
# one lost it, while runs at n = 64 took 5 ms more than their 3 ms, a slice
# or two that a median of 244 calls does not see, and kept it. (Started by a
# fork of the sweep, runs of up to 0.2 s kept their CPU beside a spinning
# process, the scheduler letting a new process run its first slices, while
# one of 0.75 s lost half its time.) The involuntary switches that runs.csv
# records count the times the CPU was taken, not for how long; the CPU's
# steal time in /proc/stat comes in 10 ms ticks, longer than most runs.
LOST = 0.25
LOST_OVERHEAD = 0.005
# The quiet baseline is this quantile of all the probe's readings of a sweep,
# or a lower baseline kept from an earlier sweep on the same machine, which
# sees a sweep that was busy most of the time. A kept baseline that fewer
# than KEPT_QUIET of the sweep's runs read quiet against is not taken: it
# comes from another machine or one odd reading, and would make every run
# of the sweep read busy.
BASELINE_QUANTILE = 0.10
KEPT_QUIET = 0.02
# Where a run's chains of register adds and of multiplies disagree by more
# than this share, the clock reading of neither can be trusted, and its load
# reading cannot be turned into core cycles.
RATIO_AGREEMENT = 0.10


def quantile(values, q):
    """The q-quantile by linear interpolation between order statistics."""
    v = sorted(values)
    return _quantile_of_sorted(v, q)


def _quantile_of_sorted(v, q):
    position = q * (len(v) - 1)
    low = int(position)
    high = min(low + 1, len(v) - 1)
    return v[low] + (v[high] - v[low]) * (position - low)


def core_ratio(readings):
    """Core cycles per counter cycle from the probe's readings, or None where
    its chains of adds and of multiplies do not agree on it."""
    add, imul = readings.get("ratio"), readings.get("ratio_imul")
    if not add or not imul or abs(add / imul - 1) > RATIO_AGREEMENT:
        return None
    return add


def load_reading(run, unit="core"):
    """The load probe's reading before a run, or None: in core cycles per
    float (its counter cycles times the clock ratio read beside it, where the
    two clock readings agree), or for unit "counter", as the probe read it."""
    return _load(run.readings, unit)


def _load(p, unit):
    if "load" not in p:
        return None
    if unit == "counter":
        return p["load"]
    ratio = core_ratio(p)
    return None if ratio is None else p["load"] * ratio


def lost(run):
    """The share of a run's seconds that it did not hold its CPU, beyond the
    cost of starting a process, or None where its rusage was not recorded."""
    if run.cpu_seconds is None or not run.seconds:
        return None
    return (run.seconds - run.cpu_seconds - LOST_OVERHEAD) / run.seconds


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


def baseline(readings, kept=None):
    """The Baseline of the load probe's readings, ascending: a low quantile of
    them, or a lower one kept from an earlier sweep where it can be true."""
    if not readings:
        return Baseline(None, "sweep", kept=kept)
    ours = _quantile_of_sorted(readings, BASELINE_QUANTILE)
    if not kept or kept >= ours:
        return Baseline(ours, "sweep", ours, kept)
    if bisect.bisect_right(readings, (1 + BUSY) * kept) < KEPT_QUIET * len(readings):
        return Baseline(ours, "not taken", ours, kept)
    return Baseline(kept, "kept", ours, kept)


@dataclasses.dataclass(frozen=True)
class Rule:
    """The rule that says which runs were busy, and why."""

    baseline: Baseline
    far: float = None  # the memory side's quiet reading: BASELINE_QUANTILE of the sweep's
    unit: str = "core"  # of the load probe's readings

    @property
    def quiet_load(self):
        return self.baseline.value

    # The probe of the memory side judges the runs whose matrix is larger
    # than this many bytes (L2), or every run where L2 is unknown.
    far_beyond: int = 0

    def why(self, run):
        """"cpu", "clock", "load" or "far" for a busy run, None for a quiet one."""
        share = lost(run)
        if share is not None and share > LOST:
            return "cpu"
        return self.reading_why(run.readings, run.n)

    def reading_why(self, p, n):
        """"clock", "load" or "far" where the probe's readings p, before a run
        at n, say it is busy; None where they do not."""
        if self.unit == "core" and "ratio" in p and "ratio_imul" in p and core_ratio(p) is None:
            # A probe disturbed enough for its two clocks to disagree is the
            # likeliest busy one, and its load reading cannot be judged.
            return "clock"
        reading = _load(p, self.unit)
        if self.quiet_load and reading is not None and reading > (1 + BUSY) * self.quiet_load:
            return "load"
        far = p.get("load_far")
        if (self.far and far is not None and far > (1 + BUSY_FAR) * self.far and
                on_memory_side(n, self.far_beyond)):
            return "far"
        return None


class Judge:
    """The Rule of a sweep's bench runs so far, kept as they come: after the
    last run, the very Rule that rule() makes of them all. O(log n) a run."""

    def __init__(self, kept=None, unit="core", caches=()):
        self.kept, self.unit, self.beyond = kept, unit, far_beyond(caches)
        self.loads, self.far = [], []  # the readings so far, ascending

    def add(self, run):
        if run.kind != "bench":
            return
        reading, far = load_reading(run, self.unit), run.readings.get("load_far")
        if reading is not None:
            bisect.insort(self.loads, reading)
        if far is not None:
            bisect.insort(self.far, far)

    @property
    def rule(self):
        far = _quantile_of_sorted(self.far, BASELINE_QUANTILE) if self.far else None
        return Rule(baseline(self.loads, self.kept), far, self.unit, self.beyond)


def rule(runs, kept=None, unit="core", caches=()):
    """The Rule of a sweep's bench runs, with its baselines."""
    judge = Judge(kept, unit, caches)
    for run in runs:
        judge.add(run)
    return judge.rule


@dataclasses.dataclass(frozen=True)
class Classified:
    """A bench run as the sweep counts it."""

    run: object  # runs_csv.Run
    why: str = None  # why it was busy ("cpu", "clock", "load", "far"), or None for a quiet one
    excess: float = None  # for "load", how far over quiet the load probe read

    @property
    def busy(self):
        return self.why is not None


def classify(runs, rule_):
    """[Classified] of the sweep's bench runs, in the order they ran; a pilot
    run that failed counts as one of its cell's runs, which then take no
    rounds."""
    def of(run):
        why = rule_.why(run)
        excess = load_reading(run, rule_.unit) / rule_.quiet_load - 1 if why == "load" else None
        return Classified(run, why, excess)
    return [of(r) for r in runs if r.kind == "bench" or (r.kind == "pilot" and not r.ok)]
