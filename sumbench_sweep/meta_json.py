"""meta.json: what a sweep was, apart from its runs. Each field is declared
once, in the dataclasses below, with its type and, where its type says not
enough, the check its value must pass; reading and writing both come from
those declarations. A file carries its format; older ones are brought up to
this one in one place, upgrade."""

import dataclasses
import json
import re

from .runs_csv import INT_MAX, _instant
from .text import shown
from .typed import Malformed, known, to_json

# The format of the folder this sweep writes, meta.json and runs.csv alike.
# 1: meta.json without "format": the plans were "cells", and where the probe
# did not yet read the multiply chain, the load probe's readings count
# counter cycles (upgrade tells from the runs).
# 2: a program's place was its "shift", and the machine's places found were
# "placement" (malloc's) and "shifted" (--placement's).
FORMAT = 3
LOAD_UNITS = {"core": "core cycles per float", "counter": "counter cycles per element"}

ROLES = ("kernel", "bound", "reference", "user")


def _check(test, why):
    return {"check": lambda value: None if test(value) else why}


def _each(why, items=enumerate):
    """A check of every item of a list (or, with items=dict.items, of a
    dict), naming the first that why(key, item) refuses."""
    def check(values):
        return next(((f"[{k}]" if items is enumerate else f".{k}", w)
                     for k, v in items(values) for w in [why(v)] if w), None)
    return {"check": check}


def _size(n):
    return None if 1 <= n <= INT_MAX else f"{n} is not from 1 to {INT_MAX}"


def _cache(pair):
    name, size = pair
    if not (name[:1] == "L" and name[1:].isdigit()):
        return f"'{shown(name)}' is not L and a level"
    return _size(size)


def _when(text):
    try:
        _instant(text)
    except ValueError as error:
        return str(error)
    return None


@dataclasses.dataclass
class Options:
    """The options of a sweep, by name."""

    programs: list[str] = dataclasses.field(default_factory=list)
    build: str = ""
    sizes: list[int] = dataclasses.field(default_factory=list)
    rounds: int = 0
    repetitions: int | None = None  # R for every cell, or None for R per cell
    warm_passes: int | None = None
    budget: float | None = None
    seed: int | None = None
    out: str | None = None
    timeout: float | None = None
    pin: int | None = None  # the CPU of every run, or None for the CPUs in turn
    forget_baseline: bool = False  # the kept baseline was not read
    # The matrix's places asked for, bytes past a 64-byte boundary: every
    # program ran at each; empty, where malloc put it.
    placement: list[int] = dataclasses.field(default_factory=list, metadata=_each(
        lambda mu: None if 0 <= mu < 64 else "not a whole number from 0 to 63"))


@dataclasses.dataclass
class Program:
    label: str = dataclasses.field(metadata=_check(bool, "empty"))
    path: str
    order: str | None = None  # the name of its order of additions, or None
    # kernel (compared), bound (a reference of its loads, run beside the
    # kernels), reference (the exact sums) or user
    role: str = dataclasses.field(default="kernel",
                                  metadata=_check(ROLES.__contains__, f"not one of {', '.join(ROLES)}"))
    bytes: int | None = None
    compiler: str = "unknown"
    # Where --placement put its matrix, bytes past a 64-byte boundary, or
    # None for where malloc put it.
    place: int | None = dataclasses.field(default=None, metadata=_check(
        lambda mu: 0 <= mu < 64, "not a whole number from 0 to 63"))


@dataclasses.dataclass
class Facts:
    """The machine's facts, as read once at the start of a sweep."""

    model: str = "unknown processor"
    family: int | None = None
    cpu_model: int | None = None
    cores: int | None = None
    host: str | None = None
    # [[name, bytes]] as reported, the levels in order: L1, L2, ...
    caches: list[tuple[str, int]] = dataclasses.field(default_factory=list,
                                                      metadata=_each(_cache))
    memory: int | None = None  # bytes available
    counter_hz: float | None = None
    # {n: the matrix's address modulo 64} where malloc put it, as the
    # placement helper found it
    malloc_places: dict[int, int] = dataclasses.field(default_factory=dict, metadata=_each(
        lambda mu: None if 0 <= mu < 64 else "not a whole number from 0 to 63", dict.items))
    # {place asked for: {n: the matrix's address modulo 64}} where
    # --placement moved it, as the placement helper found it
    moved_places: dict[int, dict[int, int]] = dataclasses.field(default_factory=dict)
    kept_baseline: float | None = None  # the load probe's quiet reading kept from earlier sweeps
    kept_from: str | None = None  # the sweep it was kept from
    step: float | None = None  # the counter's step, as sweeps before the per-run probe read it


@dataclasses.dataclass
class Plan:
    """What the pilot chose for a cell."""

    label: str
    n: int
    R: int
    rounds: int
    call_seconds: float | None = None


@dataclasses.dataclass
class Sweep:
    start: str = dataclasses.field(metadata={"check": _when})
    end: str | None = dataclasses.field(default=None, metadata={"check": _when})
    incomplete: str | None = None  # why it stopped early, or None
    commit: str | None = None
    options: Options = dataclasses.field(default_factory=Options)


@dataclasses.dataclass
class Meta:
    """meta.json."""

    sweep: Sweep
    machine: Facts
    programs: list[Program]  # of the rounds: the compared ones and the bounds
    labels: list[str]  # the compared programs' labels
    sizes: list[int] = dataclasses.field(metadata=_each(_size))
    reference: Program | None = None
    probe: str | None = None  # the probe program's path
    plans: list[Plan] = dataclasses.field(default_factory=list)
    # What the load probe's readings count: "core" (its counter cycles times
    # the clock ratio read beside it) or "counter".
    load_unit: str = dataclasses.field(default="core", metadata=_check(
        LOAD_UNITS.__contains__, f"not one of {', '.join(LOAD_UNITS)}"))
    format: int = FORMAT  # as read: an older folder's is older, until store.load upgrades it

    @property
    def bound_labels(self):
        """The programs run beside the kernels as references of their loads."""
        return [p.label for p in self.programs if p.role == "bound"]

    @property
    def places(self):
        """{label: where --placement puts its matrix} of the programs it moves."""
        return {p.label: p.place for p in self.programs if p.place is not None}

    def places_found(self, label):
        """{n: where a program's matrix lay, modulo 64, as found}."""
        place = self.places.get(label)
        return self.machine.malloc_places if place is None else self.machine.moved_places.get(place, {})

    def to_json(self):
        return to_json(self)

    @classmethod
    def from_json(cls, data):
        """The Meta of meta.json's data, of this format or an older one,
        checked against its format: Malformed names the first field that is
        not of it."""
        try:
            meta = known(cls, _renamed(data))
        except Malformed as error:
            raise Malformed(_as_written(str(error), data)) from None
        named = [p.label for p in meta.programs]
        if len(set(named)) != len(named):
            raise Malformed("programs: two with one label")
        for i, label in enumerate(meta.labels):
            if label not in named or meta.labels.index(label) != i:
                raise Malformed(f"labels[{i}]: {shown(label)} is not one program's label")
        if len(set(meta.sizes)) != len(meta.sizes):
            raise Malformed("sizes: a size given twice")
        return meta


# {format: {a field's path as this format names it: as that older one did}},
# each format's names as they were until the next. A path goes through the
# objects of a list as through one object.
_RENAMED = {
    1: {("plans",): ("cells",)},
    2: {("programs", "place"): ("programs", "shift"),
        ("machine", "malloc_places"): ("machine", "placement"),
        ("machine", "moved_places"): ("machine", "shifted")},
}


def _renames(version):
    """The renames from a format to this one, the oldest first (none from a
    format this sweep does not read)."""
    if version is None:
        return []
    return [pair for v in sorted(_RENAMED) if v >= version for pair in _RENAMED[v].items()]


def _version(data):
    """The format of meta.json's data, or None for one this sweep does not read."""
    version = data.get("format", 1) if isinstance(data, dict) else FORMAT
    readable = isinstance(version, int) and not isinstance(version, bool) and 1 <= version <= FORMAT
    return version if readable else None


def _rename(data, new, old):
    """A copy of the object data with the field at path old moved to new
    (the same path but its last name); what it does not rename, shared."""
    data = dict(data)
    if len(old) == 1:
        if old[0] in data:
            data[new[0]] = data.pop(old[0])
        return data
    inner = data.get(old[0])
    if isinstance(inner, list):
        data[old[0]] = [_rename(i, new[1:], old[1:]) if isinstance(i, dict) else i for i in inner]
    elif isinstance(inner, dict):
        data[old[0]] = _rename(inner, new[1:], old[1:])
    return data


def _renamed(data):
    """meta.json's data of any format, its fields named as this format names them."""
    if not isinstance(data, dict):
        return data
    version = _version(data)
    if version is None:
        raise Malformed(f"format: {shown(json.dumps(data['format']))} is not one this sweep reads: a "
                        f"whole number from 1 to {FORMAT}")
    for new, old in _renames(version):
        data = _rename(data, new, old)
    data = dict(data, format=version)
    return data


def _as_written(where, data):
    """A Malformed's message of upgraded data, naming the field as the file
    does: an older format's name for it."""
    path = re.match(r"[^: ]*", where).group()
    parts = re.findall(r"\[\d+\]|[^.\[]+", path)
    names = [i for i, part in enumerate(parts) if not part.startswith("[")]
    for new, old in reversed(_renames(_version(data))):
        if [parts[i] for i in names[:len(new)]] == list(new):
            for i, name in zip(names, old):
                parts[i] = name
    written = "".join(p if p.startswith("[") or i == 0 else "." + p for i, p in enumerate(parts))
    return written + where[len(path):]


def upgrade(meta, runs):
    """The Meta of a folder of any format as this sweep writes it: its
    fields renamed as this format names them (Meta.from_json), and what its
    runs say that its meta.json could not."""
    if meta.format < 2:
        # Before the probe read its clock against a multiply chain, the clock
        # ratio could not be trusted: its loads stay in counter cycles.
        core = any("ratio_imul" in r.readings for r in runs)
        meta.load_unit = "core" if core else "counter"
    meta.format = FORMAT
    return meta
