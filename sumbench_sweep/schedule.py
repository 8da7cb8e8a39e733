"""What the sweep runs, and in what order: the process is the unit of
measurement.

Rounds are outermost, so that a busy spell of the machine, tens of seconds
long, spoils a few runs of many cells rather than every run of a few. Each
round visits every size once, in an order shuffled from the seed, and every
program at that size one after the other, so that programs compared at one n
see the machine in the same state; their order turns by one place from round
to round and from size to size, so that each program takes each place
equally often over as many rounds as there are programs.

Each cell, a program at one n, has its repetition count R and its number of
rounds, chosen from a pilot run of it before the rounds (plan_cells).
"""

import math
import random

# The timed calls of a run sum at least this many elements: enough for a
# stable median of its samples, few enough that many short processes, each
# its own draw of the machine's state, fit in the sweep's time.
ELEMENTS_PER_RUN = 4_000_000
MAX_REPETITIONS = 2000
# The R untimed calls before the timed ones must let the matrix settle: after
# the fill, the first calls read much of it from memory, and the next few
# still do, less and less. Measured call by call after the fill, on an Intel
# Xeon (family 6, model 167) guest: 4 passes at 4 MiB, 6 at 16 MiB, 7 for a
# 64 MiB matrix read by 256-bit loads. On an AMD EPYC (Zen 4) guest the row
# order's cells from n = 1024 lay at their chain bound with R = 1 already.
# Ten passes, with a margin. The clock needs no warm-up of its own: the
# probe, run on the same CPU just before, waits for it to settle.
WARM_PASSES = 10
# Where ten passes take longer than this, the untimed calls stop at this
# much time, and never below two: a matrix whose calls are that long does not
# fit in a cache to settle into. The report marks a cell whose timed calls
# were still settling all the same.
WARM_SECONDS = 0.25
MIN_WARM = 2
# Every cell gets this many rounds at least: enough for a 95% interval
# (summary.MIN_RUNS). The longest cells come down to it first, when the
# rounds would not fit in their share of the sweep's time.
MIN_ROUNDS = 6
# The most rounds a cell gets, unless --rounds says otherwise: a run of a
# few milliseconds costs so little that forty of them cost less than one at
# n = 4096.
ROUNDS = 40


def repetitions(n, call_seconds, warm_passes=WARM_PASSES):
    """R for a program at n whose call takes call_seconds (None: unknown)."""
    timed = min(MAX_REPETITIONS, math.ceil(ELEMENTS_PER_RUN / (n * n)))
    warm = warm_passes
    if call_seconds:
        warm = max(MIN_WARM, min(warm, math.floor(WARM_SECONDS / call_seconds)))
    return max(timed, warm)


def run_seconds(pilot_seconds, call_seconds, r):
    """How long a run with R = r takes, from a pilot run with R = 1: 2r - 2
    more calls."""
    return pilot_seconds + (2 * r - 2) * call_seconds


def plan_cells(seconds, rounds, budget):
    """{cell: rounds} for cells whose runs take {cell: seconds} each (the
    process and its probe included), so that the rounds take no more than
    budget seconds. A cell's 95% interval narrows as one over the root of its
    runs; for runs that spread alike, the rounds that make the intervals
    narrowest for the budget go as seconds^(-2/3): a run 50 times as cheap
    gets 14 times the rounds. Each cell gets from MIN_ROUNDS (or `rounds` if
    fewer) to `rounds`."""
    floor = min(rounds, MIN_ROUNDS)

    def counts(scale):
        return {c: max(floor, min(rounds, math.floor(scale * s ** (-2 / 3))))
                for c, s in seconds.items()}

    def cost(count):
        return sum(seconds[c] * count[c] for c in count)

    if not seconds or cost(counts(0)) >= budget:
        return counts(0)
    low, high = 0.0, rounds * max(seconds.values()) ** (2 / 3)  # high: every cell at `rounds`
    if cost(counts(high)) <= budget:
        return counts(high)
    for _ in range(60):
        middle = (low + high) / 2
        low, high = (middle, high) if cost(counts(middle)) <= budget else (low, middle)
    return counts(low)


def plan(labels, sizes, rounds, seed, cell_rounds=None):
    """(round, n, label) in the order to run them, the same for the same seed,
    made as they are run: a plan of any length costs memory for one round.
    cell_rounds {(label, n): rounds} runs a cell in only that many of the
    rounds, spread evenly over them, so that a busy spell does not take all
    the runs of a cell that has few."""
    rng = random.Random(seed)
    order = list(labels)
    rng.shuffle(order)
    for round_ in range(1, rounds + 1):
        visit = list(sizes)
        rng.shuffle(visit)
        for n in visit:
            turn = (round_ + sizes.index(n)) % len(order)
            yield from ((round_, n, label) for label in order[turn:] + order[:turn]
                        if cell_rounds is None or
                        _runs_in(round_, cell_rounds.get((label, n), 0), rounds))


def _runs_in(round_, count, rounds):
    """Whether a cell of count rounds out of `rounds` runs in this one: where
    its share of the rounds so far reaches a whole run more."""
    return round_ * count // rounds > (round_ - 1) * count // rounds


class Pace:
    """How long the rounds have left: the plan's seconds for the runs still
    to come, scaled by how the runs so far kept to theirs, and the time the
    re-runs may take after them (share of the sweep until then, within the
    budget)."""

    def __init__(self, planned, began, budget, again_share):
        self.planned, self.began = planned, began
        self.budget, self.again_share = budget, again_share
        self.planned_done = 0.0
        self.now = began

    def done(self, planned_seconds, now):
        """A run that the plan gave planned_seconds ended, at now."""
        self.planned_done += planned_seconds
        self.now = now

    @property
    def left(self):
        """Seconds from now to the end of the re-runs, as far as can be told."""
        if not self.planned_done:
            return self.planned
        pace = (self.now - self.began) / self.planned_done  # seconds taken per planned second
        ends = self.now + (self.planned - self.planned_done) * pace
        again = min(self.budget, ends * (1 + self.again_share)) - ends
        return ends - self.now + max(again, 0.0)
