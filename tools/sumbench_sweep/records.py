"""The sweep's records, typed: a run of one process, and meta.json's options,
programs and machine. Each reads a file written before one of its fields
existed, with that field's default."""

import csv
import dataclasses
import enum
import json
import os

from . import machine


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


def _text(value):
    return "" if value is None else repr(value) if isinstance(value, float) else str(value)


def _value(text, kind):
    if kind in (int, "int"):
        return int(text)
    if kind in (float, "float"):
        return float(text) if text else None
    if kind in (Kind, "Kind"):
        return Kind(text)
    return text


class RunsFile:
    """runs.csv, written a row at a time and flushed, so that nothing a sweep
    measured is lost when it stops."""

    def __init__(self, path):
        self._file = open(path, "x", newline="")
        self._writer = csv.DictWriter(self._file, fieldnames=FIELDS)
        self._writer.writeheader()
        self._file.flush()

    def write(self, run):
        row = {name: _text(getattr(run, name)) for name in _SCALARS}
        row.update({p.column: repr(run.probe[p.name]) for p in machine.READINGS
                    if p.name in run.probe})
        self._writer.writerow(row)
        self._file.flush()

    def close(self):
        self._file.close()


def read_runs(path):
    """The runs of a runs.csv, from this sweep or an older one: a reading that
    an older probe did not take is absent from a run's probe."""
    runs = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            fields = {name: _value(row.get(name) or "", kind) for name, kind in _SCALARS.items()
                      if row.get(name) is not None}
            probe = {p.name: float(row[p.column]) for p in machine.READINGS if row.get(p.column)}
            runs.append(Run(**fields, probe=probe))
    return runs


def known(cls, data):
    """An instance of the dataclass cls from the JSON object data: its known
    names, each field's default where data lacks it."""
    names = {f.name for f in dataclasses.fields(cls)}
    return cls(**{k: v for k, v in (data or {}).items() if k in names})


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
    kept_baseline: float = None  # the quietest load probe kept from earlier sweeps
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
        sweep = data["sweep"]
        machine_ = known(Machine, data["machine"])
        machine_.placement = {int(n): mu for n, mu in (machine_.placement or {}).items()}
        return cls(start=sweep["start"], end=sweep.get("end"), incomplete=sweep.get("incomplete"),
                   commit=sweep.get("commit"), options=known(Options, sweep.get("options")),
                   machine=machine_, programs=[known(Program, p) for p in data["programs"]],
                   labels=data["labels"], sizes=data["sizes"],
                   reference=data.get("reference") and known(Program, data["reference"]),
                   probe=data.get("probe"),
                   cells=[known(CellPlan, c) for c in data.get("cells") or []])


def write_json(path, data, sort_keys=True):
    """Replaces path with data atomically: a reader never sees half a file."""
    temporary = path + ".part"
    with open(temporary, "w") as f:
        json.dump(data, f, indent=2, sort_keys=sort_keys)
        f.write("\n")
    os.replace(temporary, path)


def read_json(path):
    with open(path) as f:
        return json.load(f)
