"""Which runs were busy, and why, decided once for every run of a sweep: a
run that lost its CPU, or before which the load probe, or the probe of the
memory side, read busy. The cells, the tables, benchmark.json and the
progress line all read that one classification."""

import bisect
import dataclasses

# A run is busy when the load probe just before it read more than this share
# above the sweep's quiet baseline: on a shared machine a busy period reads
# 20-50% over quiet, and quiet readings stay within a few percent. The probe
# counts core cycles (its counter cycles times the clock ratio read beside
# it), so that a core whose clock boosts or slows does not read as busy.
BUSY = 0.10
# The same for the probe of the memory side (load_far), whose block lies in
# the shared last-level cache: quiet, it reads within about 10% of its
# baseline; a neighbour streaming through that cache moves it by 30% and more.
BUSY_FAR = 0.20
# A run is busy, too, when it held its CPU for less than its time: another
# process on the same CPU, or the host taking the virtual CPU, stretches
# every call longer than a time slice, while a probe of a millisecond fits
# between two slices and sees nothing. It lost the CPU when its seconds
# exceed its CPU time by more than this share of them, beyond the fixed cost
# of starting a process (LOST_OVERHEAD seconds). On an Intel Xeon guest
# (family 6, model 167), with the run timed from its start to its reap, 480
# runs alone from 5 ms (n = 64) to 0.2 s (n = 2048) spent 1.4 to 2.1 ms
# (median) and at most 4.3 ms beyond their CPU time, so none lost it; beside
# a process spinning on their CPU, runs of up to 0.2 s kept it too (the
# scheduler lets a new process run its first slices), while a run of 0.75 s
# lost half its time. The involuntary switches that runs.csv records count
# the times the CPU was taken, not for how long; the CPU's steal time in
# /proc/stat comes in 10 ms ticks, longer than most runs.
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


def load(run, unit="core"):
    """The load probe's reading before a run, or None: in core cycles per
    float (its counter cycles times the clock ratio read beside it, where the
    two clock readings agree), or for unit "counter", as the probe read it."""
    p = run.readings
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
    """The Baseline of the load probe's readings: a low quantile of them, or
    a lower one kept from an earlier sweep where it can be true."""
    if not readings:
        return Baseline(None, "sweep", kept=kept)
    ours = quantile(readings, BASELINE_QUANTILE)
    if not kept or kept >= ours:
        return Baseline(ours, "sweep", ours, kept)
    if sum(x <= (1 + BUSY) * kept for x in readings) < KEPT_QUIET * len(readings):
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

    def why(self, run):
        """"cpu", "load" or "far" for a busy run, None for a quiet one."""
        share = lost(run)
        if share is not None and share > LOST:
            return "cpu"
        reading = load(run, self.unit)
        if self.quiet_load and reading is not None and reading > (1 + BUSY) * self.quiet_load:
            return "load"
        far = run.readings.get("load_far")
        if self.far and far is not None and far > (1 + BUSY_FAR) * self.far:
            return "far"
        return None


QUIET = Rule(Baseline(None, "sweep"))  # a rule that finds every run quiet


def rule(runs, kept=None, unit="core"):
    """The Rule of a sweep's bench runs, with its baselines."""
    bench = [r for r in runs if r.kind == "bench"]
    loads = [x for x in (load(r, unit) for r in bench) if x is not None]
    far = [r.readings["load_far"] for r in bench if "load_far" in r.readings]
    return Rule(baseline(loads, kept), quantile(far, BASELINE_QUANTILE) if far else None, unit)


@dataclasses.dataclass(frozen=True)
class Classified:
    """A bench run as the sweep counts it."""

    run: object  # runs_csv.Run
    why: str = None  # why it was busy ("cpu", "load", "far"), or None for a quiet one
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
        excess = load(run, rule_.unit) / rule_.quiet_load - 1 if why == "load" else None
        return Classified(run, why, excess)
    return [of(r) for r in runs if r.kind == "bench" or (r.kind == "pilot" and not r.ok)]


class Tally:
    """The busy share of a live sweep's good bench runs so far, each judged
    as it comes against the baselines of the runs until then, as Rule judges
    the whole sweep: O(log n) a run."""

    def __init__(self, kept=None):
        self.kept = kept
        self.loads, self.far = [], []
        self.runs = self.busy = 0

    def add(self, run):
        """Counts a run; why it was busy, judged now, or None."""
        if run.kind != "bench" or not run.ok:
            return None
        reading, far = load(run), run.readings.get("load_far")
        if reading is not None:
            bisect.insort(self.loads, reading)
        if far is not None:
            bisect.insort(self.far, far)
        ours = _quantile_of_sorted(self.loads, BASELINE_QUANTILE) if self.loads else None
        quiet = min(filter(None, (ours, self.kept)), default=None)
        now = Rule(Baseline(quiet, "sweep"),
                   _quantile_of_sorted(self.far, BASELINE_QUANTILE) if self.far else None)
        why = now.why(run)
        self.runs += 1
        self.busy += why is not None
        return why

    @property
    def share(self):
        return self.busy / self.runs if self.runs else None
