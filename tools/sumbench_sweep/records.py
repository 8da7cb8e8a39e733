"""The sweep's records, typed: a run of one process, and meta.json's options,
programs and machine. Each reads a file written before one of its fields
existed, with that field's default."""

import codecs
import csv
import dataclasses
import datetime
import enum
import io
import json
import math
import os
import re

from . import Usage, machine
from .text import problem, shown


class Kind(enum.StrEnum):
    """What a process was started for."""

    MACHINE = "machine"  # probe --machine: the counter's rate
    PLACEMENT = "placement"  # where the programs put the matrix at one n
    TIMER = "timer"  # the fixed cost of a timed call, at n = 1
    REFERENCE = "reference"  # the exact sum at one n
    PILOT = "pilot"  # one run of a cell with R = 1, to choose its R and rounds
    BENCH = "bench"  # a run of a cell in the rounds, or again after them


@dataclasses.dataclass(frozen=True)
class Run:
    seq: int
    start: str  # UTC, ISO 8601
    kind: Kind
    label: str
    path: str
    n: int
    R: int
    round: int  # 0 outside the rounds
    attempt: int  # 1, or 2 and more for a cell run again for want of quiet runs
    status: str  # "ok", or why the run failed
    cpu: str = ""  # the CPU it ran on, with the probe before it
    seconds: float = 0.0
    # Of its seconds, those the process ran on its CPU (user and system), and
    # the times another task took the CPU from it: a run that shared its CPU
    # or lost it to the host ran for less than its seconds.
    cpu_seconds: float = None
    switches: int = None
    # The five report values.
    sum: float = None
    moy: float = None
    min: float = None
    max: float = None
    med: float = None
    # The probe's readings just before the run, {name: value}, of the names in
    # machine.READINGS; in runs.csv, a column probe_<name> each.
    probe: dict = dataclasses.field(default_factory=dict)

    @property
    def ok(self):
        return self.status == "ok"


_SCALARS = {f.name: f.type for f in dataclasses.fields(Run) if f.name != "probe"}
FIELDS = list(_SCALARS) + [p.column for p in machine.READINGS]
# The columns that every runs.csv has had; the others have defaults.
REQUIRED = [f.name for f in dataclasses.fields(Run) if f.default is dataclasses.MISSING
            and f.default_factory is dataclasses.MISSING]
# What the programs take for n and R.
INT_MAX = 2 ** 31 - 1


class Malformed(ValueError):
    """A record that is not of its format: says where, and why."""


def _cell(value):
    return "" if value is None else repr(value) if isinstance(value, float) else str(value)


class RunsFile:
    """runs.csv, written a row at a time and flushed, so that nothing a sweep
    measured is lost when it stops."""

    def __init__(self, path):
        self._file = open(path, "x", newline="")
        self._writer = csv.DictWriter(self._file, fieldnames=FIELDS)
        self._writer.writeheader()
        self._file.flush()

    def write(self, run):
        row = {name: _cell(getattr(run, name)) for name in _SCALARS}
        row.update({p.column: repr(run.probe[p.name]) for p in machine.READINGS
                    if p.name in run.probe})
        self._writer.writerow(row)
        self._file.flush()

    def close(self):
        self._file.close()


# Each column's reader: its value from the text, or a ValueError saying why not.
def _whole(least):
    def read(text):
        if not re.fullmatch(r"[0-9]{1,10}", text) or not least <= int(text) <= INT_MAX:
            raise ValueError(f"not a whole number from {least} to {INT_MAX}")
        return int(text)
    return read


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise ValueError("not a number") from None


def _positive(text):
    """A timing or a reading: absent, or a finite number above 0."""
    if text == "":
        return None
    value = _number(text)
    if not math.isfinite(value) or value <= 0:
        raise ValueError("not a finite number above 0")
    return value


def _seconds(text):
    value = _number(text)
    if not math.isfinite(value) or value < 0:
        raise ValueError("not a finite number of seconds")
    return value


def _string(text):
    why = problem(text)
    if why:
        raise ValueError(why)
    return text


def _named(text):
    if not text:
        raise ValueError("empty")
    return _string(text)


def _instant(text):
    try:
        datetime.datetime.fromisoformat(text)
    except ValueError:
        raise ValueError("not an ISO 8601 date and time") from None
    return text


def _kind(text):
    try:
        return Kind(text)
    except ValueError:
        raise ValueError(f"not one of {', '.join(Kind)}") from None


def _optional(read):
    return lambda text: read(text) if text else None


_READERS = {"seq": _whole(1), "start": _instant, "kind": _kind, "label": _named,
            "path": _string, "n": _whole(0), "R": _whole(0), "round": _whole(0),
            "attempt": _whole(1), "status": _named, "cpu": _string, "seconds": _seconds,
            "cpu_seconds": _optional(_seconds), "switches": _optional(_whole(0)),
            "sum": lambda text: _number(text) if text else None, "moy": _positive,
            "min": _positive, "max": _positive, "med": _positive}
_READERS.update({p.column: _positive for p in machine.READINGS})


# A program's report, in the order it prints it.
REPORT = ("sum", "moy", "min", "max", "med")


def report_problem(values):
    """Why the five values {name: value} of a program's report cannot be a
    run's, or None: each timing is a finite number above 0, and min <= moy,
    med <= max."""
    for name in REPORT[1:]:
        value = values[name]
        if not math.isfinite(value) or value <= 0:
            return f"with {name} = {value!r}, not a finite number above 0"
    if not values["min"] <= values["med"] <= values["max"] or \
            not values["min"] <= values["moy"] <= values["max"]:
        return "with min, moy, med and max out of order: " + \
            ", ".join(repr(values[name]) for name in ("min", "moy", "med", "max"))
    return None


def _run(header, row):
    """The Run of a row of runs.csv; Malformed says which field is wrong."""
    if len(row) != len(header):
        raise Malformed(f"{len(row)} fields where the header has {len(header)}")
    values, probe = {}, {}
    for name, text in zip(header, row):
        if name not in _READERS:
            continue  # a column of a later sweep, or one a reader added
        try:
            value = _READERS[name](text)
        except ValueError as error:
            raise Malformed(f"field {name}: '{shown(text)}' is {error}") from None
        if name in _SCALARS:
            values[name] = value
        elif value is not None:
            probe[name.removeprefix("probe_")] = value
    run = Run(**values, probe=probe)
    if run.ok and run.kind != Kind.MACHINE:
        report = {name: getattr(run, name) for name in REPORT}
        why = "without its five values" if None in report.values() else report_problem(report)
        if why:
            raise Malformed(f"fields {', '.join(REPORT)}: a run that succeeded {why}")
    return run


def read_runs(path):
    """(runs, notes) of a runs.csv, from this sweep or an older one, checked
    against its format: a last line without its line end was cut short (a
    full disk, a killed sweep) and is left out with a note; any other line
    that is not a whole, valid row is refused with a Usage naming the file,
    line and field. A byte-order mark and CRLF line ends are read; blank
    lines hold nothing; a column that this sweep does not know is ignored."""
    with open(path, "rb") as f:
        data = f.read().removeprefix(codecs.BOM_UTF8)
    try:
        text = data.decode()
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise Usage(f"{shown(path)}, line {line}: not UTF-8 text") from None
    reader = csv.reader(io.StringIO(text, newline=""))
    lines = []
    try:
        for row in reader:
            if row:
                lines.append((reader.line_num, row))
    except csv.Error as error:
        raise Usage(f"{shown(path)}, line {reader.line_num}: {error}") from None
    if not lines:
        raise Usage(f"{shown(path)}: empty, not even a header")
    header = lines[0][1]
    missing = [name for name in REQUIRED if name not in header]
    if missing or len(set(header)) != len(header):
        why = f"no column {missing[0]}" if missing else "a column named twice"
        raise Usage(f"{shown(path)}, line {lines[0][0]}: not the header of a runs.csv: {why}")
    runs, notes = [], []
    for k, (line, row) in enumerate(lines[1:], 2):
        try:
            run = _run(header, row)
            if runs and run.seq <= runs[-1].seq:
                raise Malformed(f"field seq: {run.seq} does not follow {runs[-1].seq}")
        except Malformed as error:
            if k == len(lines) and not text.endswith(("\n", "\r")):
                notes.append(f"{shown(path)}, line {line}: cut short (no line end): left out")
                break
            raise Usage(f"{shown(path)}, line {line}: {error}") from None
        runs.append(run)
    if not runs:
        raise Usage(f"{shown(path)}: no runs")
    return runs, notes


def _typed(value, kind, where):
    """value as a field of type kind, or Malformed: JSON's numbers and text
    as the dataclasses take them."""
    if kind is float and isinstance(value, int) and not isinstance(value, bool):
        value = float(value)
    if not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
        raise Malformed(f"{where}: not {_KIND_NAMES[kind]}")
    if kind is float and not math.isfinite(value):
        raise Malformed(f"{where}: not a finite number")
    if kind is str and problem(value):
        raise Malformed(f"{where}: {problem(value)}")
    return value


_KIND_NAMES = {bool: "true or false", str: "text", int: "a whole number", float: "a number", list: "a list",
               dict: "an object"}


def known(cls, data, where):
    """An instance of the dataclass cls from the JSON object data, found at
    where (None: the whole file): its known names, each field's default where data lacks it or holds
    null; a field of the wrong type, or a required one missing, is Malformed."""
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise Malformed(f"{where}: not an object" if where else "not an object")
    values = {}
    for f in dataclasses.fields(cls):
        required = f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
        name = f"{where}.{f.name}" if where else f.name
        if data.get(f.name) is None:
            if required:
                raise Malformed(f"{name}: missing")
            continue
        values[f.name] = _typed(data[f.name], f.type, name)
    return cls(**values)


def listed(data, where, kind=None):
    """data as a JSON list, each of its items of type kind where one is given."""
    items = _typed(data if data is not None else [], list, where)
    if kind is not None:
        items = [_typed(item, kind, f"{where}[{i}]") for i, item in enumerate(items)]
    return items


@dataclasses.dataclass
class Options:
    """The options of a sweep, by name."""

    programs: list = dataclasses.field(default_factory=list)
    build: str = ""
    sizes: list = dataclasses.field(default_factory=list)
    rounds: int = 0
    repetitions: int = None  # R for every cell, or None for R per cell
    warm_passes: int = None
    budget: float = None
    seed: int = None
    out: str = None
    timeout: float = None
    pin: int = None  # the CPU of every run, or None for the CPUs in turn
    forget_baseline: bool = False  # the kept baseline was not read


@dataclasses.dataclass
class Program:
    label: str
    path: str
    order: str = None  # the name of its order of additions, or None
    role: str = "kernel"  # kernel (compared), bound (the streaming read) or reference
    bytes: int = None
    compiler: str = "unknown"


@dataclasses.dataclass
class Machine:
    """The machine's facts, as read once at the start of a sweep."""

    model: str = "unknown processor"
    family: int = None
    cpu_model: int = None
    cores: int = None
    host: str = None
    caches: list = dataclasses.field(default_factory=list)  # [[name, bytes]], as reported
    memory: int = None  # bytes available
    counter_hz: float = None
    placement: dict = dataclasses.field(default_factory=dict)  # {n: address mod 64}
    kept_baseline: float = None  # the load probe's quiet reading kept from earlier sweeps
    kept_from: str = None  # the sweep it was kept from
    step: float = None  # the counter's step, as sweeps before the per-run probe read it


@dataclasses.dataclass
class CellPlan:
    """What the pilot chose for a cell."""

    label: str
    n: int
    R: int
    rounds: int
    call_seconds: float = None


@dataclasses.dataclass
class Meta:
    """meta.json: what a sweep was, apart from its runs."""

    start: str
    options: Options
    machine: Machine
    programs: list  # [Program] of the rounds: the compared ones and the bound
    labels: list  # the compared programs' labels
    sizes: list
    end: str = None
    incomplete: str = None  # why it stopped early, or None
    commit: str = None
    reference: Program = None
    probe: str = None
    cells: list = dataclasses.field(default_factory=list)  # [CellPlan]

    @property
    def bound_labels(self):
        """The programs that read the matrix for the bytes bound."""
        return [p.label for p in self.programs if p.role == "bound"]

    def to_json(self):
        machine_ = dataclasses.asdict(self.machine)
        machine_["placement"] = {str(n): mu for n, mu in self.machine.placement.items()}
        return {
            "sweep": {"start": self.start, "end": self.end, "incomplete": self.incomplete,
                      "options": dataclasses.asdict(self.options), "commit": self.commit},
            "machine": machine_,
            "programs": [dataclasses.asdict(p) for p in self.programs],
            "reference": self.reference and dataclasses.asdict(self.reference),
            "probe": self.probe,
            "labels": self.labels,
            "sizes": self.sizes,
            "cells": [dataclasses.asdict(c) for c in self.cells],
        }

    @classmethod
    def from_json(cls, data):
        """The Meta of meta.json's data, checked against its format: Malformed
        names the first field that is not of it."""
        data = known(_MetaFile, data, None)
        sweep = known(_Sweep, data.sweep, "sweep")
        for name in ("start", "end"):
            if getattr(sweep, name) is not None:
                _instant_of(getattr(sweep, name), f"sweep.{name}")
        options = known(Options, sweep.options, "sweep.options")
        options.programs = listed(options.programs, "sweep.options.programs", str)
        options.sizes = listed(options.sizes, "sweep.options.sizes", int)
        machine_ = known(Machine, data.machine, "machine")
        machine_.caches = [_cache(c, f"machine.caches[{i}]")
                           for i, c in enumerate(listed(machine_.caches, "machine.caches"))]
        machine_.placement = {_size(n, f"machine.placement key {shown(n)}"):
                              _placement(mu, f"machine.placement.{shown(n)}")
                              for n, mu in (machine_.placement or {}).items()}
        programs = [_program(p, f"programs[{i}]")
                    for i, p in enumerate(listed(data.programs, "programs"))]
        named = [p.label for p in programs]
        if len(set(named)) != len(named):
            raise Malformed("programs: two with one label")
        labels = listed(data.labels, "labels", str)
        for i, label in enumerate(labels):
            if label not in named or labels.index(label) != i:
                raise Malformed(f"labels[{i}]: {shown(label)} is not one program's label")
        sizes = [_size(n, f"sizes[{i}]") for i, n in enumerate(listed(data.sizes, "sizes", int))]
        if len(set(sizes)) != len(sizes):
            raise Malformed("sizes: a size given twice")
        return cls(start=sweep.start, end=sweep.end, incomplete=sweep.incomplete,
                   commit=sweep.commit, options=options, machine=machine_, programs=programs,
                   labels=labels, sizes=sizes,
                   reference=data.reference and _program(data.reference, "reference"),
                   probe=data.probe,
                   cells=[known(CellPlan, c, f"cells[{i}]")
                          for i, c in enumerate(listed(data.cells, "cells"))])


# meta.json's two outer objects, as read: their fields are checked one by one.
@dataclasses.dataclass
class _MetaFile:
    sweep: dict
    machine: dict
    programs: list
    labels: list
    sizes: list
    reference: dict = None
    probe: str = None
    cells: list = None


@dataclasses.dataclass
class _Sweep:
    start: str
    end: str = None
    incomplete: str = None
    commit: str = None
    options: dict = None


ROLES = ("kernel", "bound", "reference", "user")


def _instant_of(text, where):
    try:
        return _instant(text)
    except ValueError as error:
        raise Malformed(f"{where}: {error}") from None


def _size(value, where):
    try:
        n = int(value)
    except ValueError:
        raise Malformed(f"{where}: not a whole number") from None
    if not 1 <= n <= INT_MAX:
        raise Malformed(f"{where}: {n} is not from 1 to {INT_MAX}")
    return n


def _placement(value, where):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 64:
        raise Malformed(f"{where}: not a whole number from 0 to 63")
    return value


def _cache(value, where):
    if not isinstance(value, list) or len(value) != 2:
        raise Malformed(f"{where}: not a [name, bytes] pair")
    name = _typed(value[0], str, f"{where}[0]")
    return [name, _size(_typed(value[1], int, f"{where}[1]"), f"{where}[1]")]


def _program(data, where):
    program = known(Program, data, where)
    if not program.label:
        raise Malformed(f"{where}.label: empty")
    if program.role not in ROLES:
        raise Malformed(f"{where}.role: {shown(program.role)} is not one of {', '.join(ROLES)}")
    return program


def write_json(path, data, sort_keys=True):
    """Replaces path with data atomically: a reader never sees half a file."""
    temporary = path + ".part"
    try:
        with open(temporary, "w") as f:
            json.dump(data, f, indent=2, sort_keys=sort_keys)
            f.write("\n")
        os.replace(temporary, path)
    except OSError:
        if os.path.isfile(temporary):
            os.remove(temporary)
        raise


def read_json(path):
    with open(path, encoding="utf-8-sig") as f:
        return json.load(f)
