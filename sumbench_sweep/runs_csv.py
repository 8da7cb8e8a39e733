"""runs.csv: a row per process the sweep started, written as it ends, and
read back against its format. Each column is a field of Run, declared once
with its reader; a probe reading is a column probe_<name> of the probe's
table (machine.READINGS). Its columns are read by name, and it carries no
format of its own: a folder has one, meta.json's (meta_json.FORMAT), and
its upgrade brings the two files up together."""

import codecs
import csv
import dataclasses
import datetime
import enum
import io
import math
import re

from . import Usage, machine
from .text import problem, shown
from .typed import Malformed

# What the programs take for n and R, and what a whole number of a record
# may be.
INT_MAX = 2 ** 31 - 1


class Kind(enum.StrEnum):
    """What a process was started for."""

    MACHINE = "machine"  # probe --machine: the counter's rate
    PLACEMENT = "placement"  # where the programs put the matrix at one n
    TIMER = "timer"  # the fixed cost of a timed call, at n = 1
    REFERENCE = "reference"  # the exact sum at one n
    PILOT = "pilot"  # one run of a cell with R = 1, to choose its R and rounds
    BENCH = "bench"  # a run of a cell in the rounds, or again after them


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
    """A timing or a reading: a finite number above 0."""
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
        raise ValueError(f"text that {why}")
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


def column(read, default=dataclasses.MISSING, optional=False):
    """A field of Run and its column: read turns the column's text into the
    field's value; optional, an empty text is None. A field with a default
    is a column that older sweeps lack."""
    reader = (lambda text: read(text) if text else None) if optional else read
    return dataclasses.field(default=default, metadata={"read": reader})


@dataclasses.dataclass(frozen=True)
class Run:
    seq: int = column(_whole(1))
    start: str = column(_instant)  # UTC, ISO 8601
    kind: Kind = column(_kind)
    label: str = column(_named)
    path: str = column(_string)
    n: int = column(_whole(0))
    R: int = column(_whole(0))
    round: int = column(_whole(0))  # 0 outside the rounds
    attempt: int = column(_whole(1))  # 1, or more for a cell run again for want of quiet runs
    status: str = column(_named)  # "ok", or why the run failed
    cpu: str = column(_string, "")  # the CPU it ran on, with the probe before it
    seconds: float = column(_seconds, 0.0)
    # Of its seconds, those the process ran on its CPU (user and system), and
    # the times another task took the CPU from it: a run that shared its CPU
    # or lost it to the host ran for less than its seconds.
    cpu_seconds: float = column(_seconds, None, optional=True)
    switches: int = column(_whole(0), None, optional=True)
    # The five report values.
    sum: float = column(_number, None, optional=True)
    moy: float = column(_positive, None, optional=True)
    min: float = column(_positive, None, optional=True)
    max: float = column(_positive, None, optional=True)
    med: float = column(_positive, None, optional=True)
    # The probe's readings just before the run, {name: value}, of the names in
    # machine.READINGS: in runs.csv a column probe_<name> each, read by
    # _positive.
    readings: dict = dataclasses.field(default_factory=dict)

    @property
    def ok(self):
        return self.status == "ok"


_COLUMNS = [f for f in dataclasses.fields(Run) if f.name != "readings"]
assert all("read" in f.metadata for f in _COLUMNS), "a field of Run without its column"
_READERS = {f.name: f.metadata["read"] for f in _COLUMNS}
_READERS.update({p.column: lambda text: _positive(text) if text else None
                 for p in machine.READINGS})
FIELDS = list(_READERS)
# The columns that every runs.csv has had.
REQUIRED = [f.name for f in _COLUMNS if f.default is dataclasses.MISSING]
# Counter cycles an element that no call can take: for one element, hours.
MOST_CYCLES = 1e13
# The five lines of a benchmark program's report, in the order it prints
# them: the field each fills, and the words its line starts with.
REPORT_LINES = (("sum", "Valeur s"), ("moy", "moy"), ("min", "min"), ("max", "max"),
                ("med", "med"))
REPORT = tuple(field for field, _ in REPORT_LINES)


def report_problem(values):
    """Why the five values {name: value} of a program's report cannot be a
    run's, or None: each timing is a finite number above 0, and min <= moy,
    med <= max."""
    for name in REPORT[1:]:
        value = values[name]
        if not math.isfinite(value) or value <= 0:
            return f"with {name} = {value!r}, not a finite number above 0"
        if value > MOST_CYCLES:
            return f"with {name} = {value!r}, more counter cycles an element than any call takes"
    if not values["min"] <= values["med"] <= values["max"] or \
            not values["min"] <= values["moy"] <= values["max"]:
        return "with min, moy, med and max out of order: " + \
            ", ".join(repr(values[name]) for name in ("min", "moy", "med", "max"))
    return None


def _cell(value):
    return "" if value is None else repr(value) if isinstance(value, float) else str(value)


class RunsFile:
    """runs.csv, written a row at a time and flushed, so that nothing a sweep
    measured is lost when it stops."""

    def __init__(self, path):
        self._file = open(path, "x", newline="", encoding="utf-8")
        self._writer = csv.DictWriter(self._file, fieldnames=FIELDS)
        try:
            self._writer.writeheader()
            self._file.flush()
        except OSError:
            try:
                self._file.close()
            except OSError:  # the header a full disk kept back cannot be written now either
                pass
            raise

    def write(self, run):
        row = {f.name: _cell(getattr(run, f.name)) for f in _COLUMNS}
        row.update({p.column: repr(run.readings[p.name]) for p in machine.READINGS
                    if p.name in run.readings})
        self._writer.writerow(row)
        self._file.flush()

    def close(self):
        self._file.close()


def _run(header, row):
    """The Run of a row of runs.csv; Malformed says which field is wrong."""
    if len(row) != len(header):
        raise Malformed(f"{len(row)} fields where the header has {len(header)}")
    values, readings = {}, {}
    for name, text in zip(header, row):
        if name not in _READERS:
            continue  # a column of a later sweep, or one a reader added
        try:
            value = _READERS[name](text)
        except ValueError as error:
            raise Malformed(f"field {name}: '{shown(text)}' is {error}") from None
        if name.startswith("probe_"):
            if value is not None:
                readings[name.removeprefix("probe_")] = value
        else:
            values[name] = value
    run = Run(**values, readings=readings)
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
