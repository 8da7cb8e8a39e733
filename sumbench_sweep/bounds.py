"""The least cost of each order of additions on this machine, in counter cycles
per element, from the order alone and what the sweep measured of the machine:
the probe's readings (machine.READINGS) before a run, the references that
read the matrix as the order must (its bound programs, run beside it at the
same n), where the matrix lies, and the fixed cost of a timed call.

A kernel can go no faster than its longest dependent chain, its additions
through the add pipes, or its loads from wherever the matrix lies; its bound
is the largest of them, each with the fixed cost of a timed call (the call at
n = 1), and the limit that binds is named. Each model returns the chain and
the additions of the whole matrix, or why no bound holds.
"""

import dataclasses

from . import machine, units

# Below this share of every bound it knows, none of them is what holds a
# kernel back, and the report names no limit.
NO_LIMIT = 0.8


@dataclasses.dataclass(frozen=True)
class Limit:
    key: str
    letter: str  # in the efficiency table; none is a mark's (marks.MARKS)
    meaning: str
    # The order of the bound program that measures it at the matrix's own
    # size and placement, or None for a limit the models count.
    reference: str = None
    # Whether it holds only for a matrix beyond L2, where lines can come
    # late: within L2 its reference runs at its order's chain, which the
    # chain's limit names already.
    memory_side: bool = False


LIMITS = (Limit("chain", "c", "the longest dependent chain of additions"),
          Limit("adds", "a", "the additions through the add pipes"),
          Limit("bytes", "m", "the streaming read of the matrix, 32 bytes a load, wherever it lies",
                "stream_order"),
          Limit("floats", "l", "the streaming read of the matrix, a float a load, wherever it lies",
                "scalar_stream_order"),
          Limit("walk", "w", "the walk down the columns, a cache line an element beyond L1",
                "column_walk_order"),
          Limit("fed", "f", "the row order's chain with each line asked for 4 KiB ahead, beyond L2: "
                "below it, lines that the hardware prefetcher brings late hold the chain back",
                "row_order", memory_side=True),
          Limit("none", "?", f"no known limit binds: the kernel runs below {NO_LIMIT} of every bound; "
                "the letter after it names the nearest, whose bound the efficiency is of"))
LIMIT = {limit.key: limit for limit in LIMITS}
REFERENCES = {limit.reference: limit.key for limit in LIMITS if limit.reference}


@dataclasses.dataclass
class Machine:
    """What the models read of the machine and the sweep."""

    parameters: dict  # {reading: its value before the run}, of machine.READINGS
    caches: list  # [[name, bytes]], as reported
    places: dict  # {n: the matrix's address modulo 64}
    # {limit key: counter cycles per element of its reference at this n, run
    # beside the kernel}: the loads of the matrix as the order makes them.
    measured: dict
    timer: dict  # {label: counter cycles of a timed call at n = 1}
    # Core cycles of an add of a dependent chain (machine.add_core_cycles),
    # which the clock read last before a cell's runs turns into its add.
    add_core: float = None


@dataclasses.dataclass
class Parts:
    """What an order asks of the machine for the whole matrix."""

    chain: float  # counter cycles of its longest dependent chain
    scalar_adds: int
    vector_adds: int


# One chain through every element, in memory order; its loads are the
# scalar streaming read's.
def row_order(n, m):
    p = m.parameters
    return Parts(n * n * p["add"], n * n, 0)


# The same one chain; its loads are the column walk's, which beyond L1
# fetches a new cache line per element: there no other reading bounds it.
def column_order(n, m):
    if "walk" not in m.measured and (not m.caches or units.matrix_bytes(n) > m.caches[0][1]):
        return "the column order beyond L1, without the column walk run beside it"
    return row_order(n, m)


# Six chains of n*(m/6) over the whole blocks, one chain S of n*(n - m) over
# the leftover columns, and S takes the six after both: the longer of the
# two, plus the fold of six.
def rows6_order(n, m):
    blocks = n // 6 * 6
    chain = (max(n * (blocks // 6), n * (n - blocks)) + 6) * m.parameters["add"]
    return Parts(chain, n * n, 0)


# Each row as the matrix's placement makes it: a scalar row puts n adds on
# S's chain; a vector row its peel q, then (n - q) // 16 steps on the chains
# of A and B, then its remainder k: k adds on S, or for k >= 8 the fold of S
# into an eight-lane add and its horizontal sum, and k - 8 adds. Of the fold's
# fifteen additions only four wait for S: D0 = S + p[e], then (D0 + D4),
# + (D2 + D6), + ((D1 + D5) + (D3 + D7)); the others, without S, can be formed
# beside the chain, so the order asks four adds of S's chain, whatever
# instructions a compiler picks. After the steps, A + B and the three levels
# of H wait for both chains: four adds more. The last, + S, is in a call's
# fixed cost, which the bound adds for every order: the call at n = 1 has no
# step, and its H of zeros is no work at all.
def vector_order(n, m):
    if n not in m.places:
        return "the matrix's placement at this n was not recorded"
    p = m.parameters
    s_adds = folds = steps = 0
    for r in range(n):
        mu = (m.places[n] + 4 * r * n) % 32
        q = 0 if mu == 0 else (32 - mu) // 4
        if n < 16 or mu % 4 or n < q + 16:
            s_adds += n
            continue
        k = (n - q) % 16
        steps += (n - q) // 16
        s_adds += q + (FOLD_ON_S + k - 8 if k >= 8 else k)
        folds += k >= 8
    chain_ab = steps * p["vector_step"] + FOLD_AB * p["add"]
    chain_s = s_adds * p["add"]
    return Parts(max(chain_ab, chain_s), s_adds, 2 * steps + 2 * folds)


# The fold's additions that S's chain waits for, and those of A + B and H
# after the steps.
FOLD_ON_S = 4
FOLD_AB = 4
MODELS = {"row_order": row_order, "column_order": column_order, "rows6_order": rows6_order,
          "vector_order": vector_order}
# The references each order's loads are bound by: the streaming read of 32
# bytes a load binds every order, and the pattern that is its own binds each
# more closely.
MEASURED = {"row_order": ("bytes", "floats", "fed"), "rows6_order": ("bytes", "floats"),
            "column_order": ("bytes", "walk"), "vector_order": ("bytes",)}


def needs(order):
    """The readings an order's model needs."""
    return [p.name for p in machine.READINGS if p.needed_by(order)]


def references(order):
    """The orders of the bound programs whose runs bound an order's."""
    return [LIMIT[key].reference for key in MEASURED.get(order, ())]


def pairs(programs):
    """{kernel label: {reference order: the label of the bound program that
    measures it with its matrix where the kernel's lies}}, of a sweep's
    meta_json.Program's: the programs whose runs each kernel's pair with."""
    measuring = {(p.order, p.place): p.label for p in programs if p.role == "bound"}
    return {p.label: {o: measuring[o, p.place] for o in references(p.order)
                      if (o, p.place) in measuring}
            for p in programs if p.role not in ("bound", "reference")}


def of(order, n, label, m):
    """(bound, limit) for an order at n, or (None, why not)."""
    model = MODELS.get(order)
    if model is None:
        return None, f"no bound model of {order or 'this program'}"
    missing = [name for name in needs(order) if m.parameters.get(name) is None]
    if missing:
        return None, f"the probe did not read {', '.join(missing)}"
    parts = model(n, m)
    if isinstance(parts, str):
        return None, parts
    p, elements = m.parameters, n * n
    fixed = m.timer.get(label, 0.0)
    candidates = {
        "chain": (parts.chain + fixed) / elements,
        "adds": (parts.scalar_adds * p["scalar_load_add"] +
                 (parts.vector_adds * 8 * p["load"] if parts.vector_adds else 0) + fixed) / elements,
    }
    beyond_l2 = units.on_memory_side(n, units.far_beyond(m.caches))
    candidates.update({key: m.measured[key] for key in MEASURED[order]
                       if m.measured.get(key) and (beyond_l2 or not LIMIT[key].memory_side)})
    limit = max(candidates, key=candidates.get)
    return candidates[limit], limit
