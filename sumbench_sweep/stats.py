"""Order statistics of a cell's runs, whatever their distribution: the 95%
interval of their median, the separated groups (modes) they fall into, and
whether those groups came one after the other in time."""

import bisect
import dataclasses
import functools
import math
import statistics

CONFIDENCE = 0.95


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


@functools.lru_cache(maxsize=None)
def interval_rank(k, confidence=CONFIDENCE):
    """The rank l whose order statistics, the l-th lowest and the l-th
    highest of k values, hold their median with at least the given
    confidence, whatever the distribution; 0 for too few values."""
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
    return rank


def median_interval(values, confidence=CONFIDENCE):
    """(lower, upper): order statistics that hold the median with at least the
    given confidence, whatever the distribution; None for too few values."""
    k = len(values)
    rank = interval_rank(k, confidence)
    if rank < 1:
        return None
    v = sorted(values)
    return v[rank - 1], v[k - rank]


# More runs than any cell of a sweep gets: a cell that would need more for
# a narrow interval cannot have one.
MOST_RUNS = 2000


def runs_within(values, wide):
    """How many runs, spread as these values are, give a 95% interval of
    their median within `wide` of it; math.inf where no count up to MOST_RUNS
    would. The interval's ends are the runs of rank l from either end, so
    they lie within once l exceeds the runs beyond `wide` on either side,
    which grow with the runs in the share they have here. Far fewer runs
    than the interval's narrowing as one over their root says, where a few
    stray runs alone make it wide."""
    middle = statistics.median(values)
    beyond = max(sum(v < middle * (1 - wide) for v in values),
                 sum(v > middle * (1 + wide) for v in values)) / len(values)
    if beyond >= 0.5:
        return math.inf
    # The rank grows as k/2 - z/2 root(k), z the normal quantile of the
    # confidence: start a little below where that puts the count, and step
    # up to the exact one.
    half_z = statistics.NormalDist().inv_cdf(1 - (1 - CONFIDENCE) / 2) / 2
    k = max(len(values), math.floor((half_z / (0.5 - beyond)) ** 2) - 2)
    while interval_rank(k) <= beyond * k:
        k += 1
        if k > MOST_RUNS:
            return math.inf
    return k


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
