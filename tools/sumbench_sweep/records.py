"""Run records: one per process the sweep started, as runs.csv holds them."""

import csv
import dataclasses
import json
import os

from . import machine


@dataclasses.dataclass
class Run:
    seq: int
    start: str  # UTC, ISO 8601
    kind: str
    label: str
    path: str
    n: int
    R: int
    round: int
    attempt: int  # 1, or 2 and more for a cell run again at the end for want of quiet runs
    status: str  # "ok", or why the run failed
    cpu: str = ""  # the CPU it ran on, with the probe before it
    seconds: float = 0.0
    # The five report values as the program printed them.
    sum: str = ""
    moy: str = ""
    min: str = ""
    max: str = ""
    med: str = ""
    # The probe's readings just before a benchmark run, {name: value}, of the
    # names in machine.READINGS; in runs.csv, a column probe_<name> each.
    probe: dict = dataclasses.field(default_factory=dict)

    @property
    def ok(self):
        return self.status == "ok"

    def value(self, name):
        return float(getattr(self, name))


_TYPES = {f.name: f.type for f in dataclasses.fields(Run) if f.name != "probe"}
FIELDS = list(_TYPES) + [p.column for p in machine.READINGS]


class RunsFile:
    """runs.csv, written a row at a time and flushed, so that nothing a sweep
    measured is lost when it stops."""

    def __init__(self, path):
        self._file = open(path, "x", newline="")
        self._writer = csv.DictWriter(self._file, fieldnames=FIELDS)
        self._writer.writeheader()
        self._file.flush()

    def write(self, run):
        row = {name: getattr(run, name) for name in _TYPES}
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
            fields = {}
            for name, kind in _TYPES.items():
                text = row.get(name, "")
                fields[name] = (int(text) if kind in (int, "int") else
                                float(text) if kind in (float, "float") else text)
            probe = {p.name: float(row[p.column]) for p in machine.READINGS if row.get(p.column)}
            runs.append(Run(**fields, probe=probe))
    return runs


def write_json(path, data):
    """Replaces path with data atomically: a reader never sees half a file."""
    temporary = path + ".part"
    with open(temporary, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(temporary, path)


def read_json(path):
    with open(path) as f:
        return json.load(f)

