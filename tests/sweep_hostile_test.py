"""The sweep against hostile but ordinary input: results folders edited,
cut short or crafted, kept state gone wrong, programs that print nonsense,
options out of range, and sweeps ended by signals or failed writes. Each
case says its outcome: an exit status, a line that the sweep says, no
traceback, and no file touched outside the folders it may change.

usage: sweep_hostile_test.py SWEEP BUILD_DIR [--table]
  --table  prints what each case did, as a Markdown table, and tests nothing
"""

import csv
import dataclasses
import fnmatch
import io
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import typing
import unittest

SWEEP, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
TABLE = "--table" in sys.argv[3:]
sys.path.insert(0, os.path.dirname(os.path.dirname(SWEEP)))  # the checkout, whose tools/ holds the sweep
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "sweeps",
                       "xeon-rows-vec-1")
PNG = b"\x89PNG\r\n\x1a\n"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    if isinstance(data, bytes):
        with open(path, "wb") as f:
            f.write(data)
    else:
        with open(path, "w", newline="") as f:
            f.write(data)


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@dataclasses.dataclass
class Outcome:
    status: int
    out: str
    err: str


class Setting:
    """A case's own folder, the sweep's current folder, with its own kept state
    and its own home, where the sweep keeps that state when XDG_CACHE_HOME
    names no place: never the user's."""

    def __init__(self, work):
        self.work = work
        self.cache = os.path.join(work, "cache")
        self.env = dict(os.environ, XDG_CACHE_HOME=self.cache, HOME=os.path.join(work, "home"))

    def environment(self, path=None, only=False):
        """The sweep's environment, with the folder path first on PATH where
        given, or alone on it where only."""
        if not path:
            return self.env
        return dict(self.env, PATH=path if only else path + os.pathsep + self.env["PATH"])

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def folder(self, name="r"):
        """A copy of a recorded results folder."""
        shutil.copytree(FIXTURE, self.path(name))
        return name

    def rows(self, name="r"):
        return list(csv.reader(io.StringIO(read(self.path(name, "runs.csv")), newline="")))

    def set_rows(self, rows, name="r"):
        out = io.StringIO()
        csv.writer(out, lineterminator="\r\n").writerows(rows)
        write(self.path(name, "runs.csv"), out.getvalue())

    def edit_field(self, field, value, name="r"):
        """runs.csv with field of its first bench run set to value; its line number."""
        rows = self.rows(name)
        k = next(i for i, row in enumerate(rows) if row[rows[0].index("kind")] == "bench")
        rows[k][rows[0].index(field)] = value
        self.set_rows(rows, name)
        return k + 1

    def edit_meta(self, change, name="r"):
        data = json.loads(read(self.path(name, "meta.json")))
        change(data)
        write(self.path(name, "meta.json"), json.dumps(data))

    def fake(self, name, body):
        path = self.path(name)
        write(path, "#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def reporting(self, name, moy="2.0", low="1.0", high="3.0", med="2.0"):
        """A program that prints a report of these values."""
        return self.fake(name, f"printf 'Valeur s = 1.000000\\nmoy = {moy}\\nmin = {low}\\n"
                               f"max = {high}\\nmed = {med}\\n'")

    def run(self, argv, stdout=None, limit=None, path=None, only=False, cache=None):
        """Runs the sweep to its end; stdout: a file to write its standard
        output to, or "closed"; cache: its XDG_CACHE_HOME, where not its own."""

        def limited():
            if limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            if stdout == "closed":
                os.close(1)

        env = self.environment(path, only)
        if cache:
            env = dict(env, XDG_CACHE_HOME=cache)
        with open(stdout if stdout not in (None, "closed") else os.devnull, "wb") as sink:
            done = subprocess.run([sys.executable, SWEEP, "--build", BUILD, *argv],
                                  cwd=self.work, env=env,
                                  stdout=sink if stdout else subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=180, preexec_fn=limited)
        return Outcome(done.returncode, (done.stdout or b"").decode(errors="replace"),
                       done.stderr.decode(errors="replace"))

    def start(self, argv, session=False):
        """Starts the sweep; session: in a session and process group of its own."""
        return subprocess.Popen([sys.executable, SWEEP, "--build", BUILD, *argv], cwd=self.work,
                                env=self.environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=session)

    def wait_for(self, path, timeout=60):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} never appeared")
            time.sleep(0.02)
        time.sleep(0.1)

    def meta(self, name="r"):
        return json.loads(read(self.path(name, "meta.json")))

    def snapshot(self, changes):
        """{path: what it is} of every file and folder but those that may change."""
        seen = {}
        for root, dirs, files in os.walk(self.work):
            for name in dirs + files:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, self.work)
                if any(fnmatch.fnmatch(rel, p) or fnmatch.fnmatch(rel, p + "/*") for p in changes):
                    continue
                st = os.lstat(full)
                # A folder's own times change with what is made in it: its files tell.
                seen[rel] = (st.st_mode, None if os.path.isdir(full) else (st.st_size, st.st_mtime_ns),
                             os.readlink(full) if os.path.islink(full) else None)
        return seen


@dataclasses.dataclass
class Case:
    kind: str  # what the hostile input is
    name: str
    prepare: typing.Callable  # Setting -> the sweep's arguments
    status: int
    says: str  # a pattern that the sweep's standard output or error holds, or ""
    refused: bool = False  # standard error is that one line, and nothing is printed
    changes: tuple = ("r", "cache", "pids")  # what the sweep may change, as patterns
    run: typing.Callable = None  # (Setting, arguments) -> Outcome, where not Setting.run
    check: typing.Callable = None  # (TestCase, Setting, Outcome): what else must hold


QUICK = ["--sizes", "4", "--rounds", "1", "--budget", "5", "--quiet"]


def live(*options, programs=("sumbench_rows",), out="r"):
    """The arguments of a quick sweep of programs into out."""
    return [*QUICK, "--out", out, *options, *programs]


def program(name="sumbench_rows"):
    return os.path.join(BUILD, name)


# --- nothing from a folder, a label or a path is ever run -------------------

def label_of_code(s):
    s.folder()
    code = f"x\n!touch {s.path('pwned')}\n"
    s.edit_meta(lambda d: [d.update(labels=[code] + d["labels"][1:]),
                           d["programs"][0].update(label=code)])
    return ["--from", "r"]


def label_of_quotes(s):
    s.folder()
    label = f"a'b\"c\\d!e`touch {s.path('pwned')}`;f $(touch {s.path('pwned')})"
    s.edit_meta(lambda d: [d.update(labels=[label] + d["labels"][1:]),
                           d["programs"][0].update(label=label)])
    s.set_rows([[label if cell == "sumbench_rows" else cell for cell in row] for row in s.rows()])
    return ["--from", "r"]


def drawn(test, s, outcome, folder="r"):
    test.assertEqual(read(s.path(folder, "sweep.png"), "rb")[:8], PNG)


def cache_name_of_code(s):
    s.folder()
    s.edit_meta(lambda d: d["machine"]["caches"][0].__setitem__(0, f"L1'\n!touch {s.path('pwned')}"))
    return ["--from", "r"]


def cache_size_of_code(s):
    s.folder()
    s.edit_meta(lambda d: d["machine"]["caches"][0].__setitem__(1, "1; system('touch pwned')"))
    return ["--from", "r"]


def out_with_a_line_end(s):
    write(s.path("notes"), "mine\n")
    return live(out="notes\nrun1")


def folder_with_a_line_end(s):
    s.folder("r\nx")
    return ["--from", "r\nx"]


CODE = [
    Case("code", "a meta.json label that ends gnuplot's line with a shell command",
         label_of_code, 2, r"programs\[0\]\.label: .*holds a control character", refused=True),
    Case("code", "a label of quotes, backslash, !, backquotes, $( ) and ;", label_of_quotes, 0,
         r"a'b\"c\\d!e`touch", check=drawn),
    Case("code", "a cache name that ends gnuplot's line", cache_name_of_code, 2,
         r"machine\.caches\[0\]\[0\]: holds a control character", refused=True),
    Case("code", "a cache size that is gnuplot code", cache_size_of_code, 2,
         r"machine\.caches\[0\]\[1\]: not a whole number", refused=True),
    Case("code", "--out with a line end, beside a file of its first line", out_with_a_line_end, 2,
         r"--out notes\\nrun1: holds a control character", refused=True, changes=("cache",)),
    Case("code", "--out of quotes, ;, backquotes and $( )",
         lambda s: live(out="o'u;t`touch pwned`$(touch pwned)"), 0, r"",
         changes=("o'u*", "cache"),
         check=lambda t, s, o: drawn(t, s, o, "o'u;t`touch pwned`$(touch pwned)")),
    Case("code", "a results folder whose name holds a line end", folder_with_a_line_end, 0,
         r"median counter cycles", changes=("r\nx",), check=lambda t, s, o: drawn(t, s, o, "r\nx")),
    Case("code", "LABEL=PATH with a line end in the label",
         lambda s: live(programs=[f"a\nb={program()}"]), 2, r"label a\\nb: holds a control character",
         refused=True, changes=("cache",)),
]


# --- a damaged results folder is refused in one line, or read -----------------

def damaged_runs(change):
    def prepare(s):
        s.folder()
        path = s.path("r", "runs.csv")
        write(path, change(read(path, "rb")))
        return ["--from", "r"]
    return prepare


def bench_field(field, value):
    def prepare(s):
        s.folder()
        s.edit_field(field, value)
        return ["--from", "r"]
    return prepare


def rows_changed(change):
    def prepare(s):
        s.folder()
        rows = s.rows()
        change(rows)
        s.set_rows(rows)
        return ["--from", "r"]
    return prepare


def damaged_meta(change):
    def prepare(s):
        s.folder()
        s.edit_meta(change)
        return ["--from", "r"]
    return prepare


def meta_text(text):
    def prepare(s):
        s.folder()
        write(s.path("r", "meta.json"), text)
        return ["--from", "r"]
    return prepare


def line(k, data):
    return data.split(b"\n")[k - 1]


def without_field(data, k=20):
    lines = data.split(b"\n")
    lines[k - 1] = lines[k - 1].rsplit(b",", 1)[0]
    return b"\n".join(lines)


def first_bench_min_above_med(rows):
    head = rows[0]
    k = next(i for i, row in enumerate(rows) if row[head.index("kind")] == "bench")
    rows[k][head.index("min")] = str(2 * float(rows[k][head.index("med")]))


def swapped(rows):
    rows[20], rows[21] = rows[21], rows[20]


def incomplete_beside(s):
    s.folder()
    s.folder("r2")
    s.edit_meta(lambda d: d["sweep"].update(end=None, incomplete="interrupted by SIGINT"), "r2")
    return ["--compare", "r", "r2"]


def folder_at(name):
    def prepare(s):
        s.folder()
        os.makedirs(s.path("r", name, "x"))
        return ["--from", "r"]
    return prepare


png_is_a_folder = folder_at("sweep.png")


def deep(s):
    s.folder()
    write(s.path("r", "meta.json"), "[" * 100000 + "]" * 100000)
    return ["--from", "r"]


FOLDER = [
    Case("folder", "a runs.csv row with one field missing",
         damaged_runs(without_field), 2, r"runs\.csv, line 20: 24 fields where the header has 25",
         refused=True),
    Case("folder", "a runs.csv row with a field too many",
         rows_changed(lambda rows: rows[19].append("7")), 2,
         r"line 20: 26 fields where the header has 25", refused=True),
    Case("folder", "n that is not a number", bench_field("n", "abc"), 2,
         r"line \d+: field n: 'abc' is not a whole number", refused=True),
    Case("folder", "a timing below zero", bench_field("med", "-1"), 2,
         r"field med: '-1' is not a finite number above 0", refused=True),
    Case("folder", "a timing of nan", bench_field("med", "nan"), 2,
         r"field med: 'nan' is not a finite number above 0", refused=True),
    Case("folder", "a timing of inf", bench_field("moy", "inf"), 2,
         r"field moy: 'inf' is not a finite number above 0", refused=True),
    Case("folder", "R beyond 32 bits", bench_field("R", "99999999999"), 2,
         r"field R: '99999999999' is not a whole number from 0 to 2147483647", refused=True),
    Case("folder", "a kind of run that does not exist", bench_field("kind", "weird"), 2,
         r"field kind: 'weird' is not one of machine, placement", refused=True),
    Case("folder", "a success without a status", bench_field("status", ""), 2,
         r"field status: '' is empty", refused=True),
    Case("folder", "a start that is not a date", bench_field("start", "yesterday"), 2,
         r"field start: 'yesterday' is not an ISO 8601", refused=True),
    Case("folder", "a probe reading of zero", bench_field("probe_load", "0"), 2,
         r"field probe_load: '0' is not a finite number above 0", refused=True),
    Case("folder", "min above med", rows_changed(first_bench_min_above_med), 2,
         r"fields sum, moy, min, max, med: a run that succeeded with min, moy, med and max out "
         "of order", refused=True),
    Case("folder", "two rows swapped", rows_changed(swapped), 2,
         r"line 22: field seq: \d+ does not follow \d+", refused=True),
    Case("folder", "a last line cut short, as a full disk leaves it",
         damaged_runs(lambda d: d[:-40]), 0, r"runs\.csv, line 72: cut short \(no line end\): left out"),
    Case("folder", "a line cut short in the middle",
         damaged_runs(lambda d: d.replace(line(30, d), line(30, d)[:40])), 2,
         r"line 30: \d+ fields where the header has 25", refused=True),
    Case("folder", "an empty runs.csv", damaged_runs(lambda d: b""), 2,
         r"runs\.csv: empty, not even a header", refused=True),
    Case("folder", "a runs.csv of its header alone", damaged_runs(lambda d: d.split(b"\n")[0] + b"\n"),
         2, r"runs\.csv: no runs", refused=True),
    Case("folder", "a header without the column n",
         damaged_runs(lambda d: d.replace(b",n,R,", b",size,R,", 1)), 2,
         r"line 1: not the header of a runs\.csv: no column n", refused=True),
    Case("folder", "a byte-order mark and CRLF line ends, as a spreadsheet saves it",
         damaged_runs(lambda d: b"\xef\xbb\xbf" + d.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")),
         0, r"median counter cycles per element"),
    Case("folder", "LF line ends", damaged_runs(lambda d: d.replace(b"\r\n", b"\n")), 0,
         r"median counter cycles per element"),
    Case("folder", "a column a spreadsheet added",
         rows_changed(lambda rows: [row.append("note") for row in rows]), 0,
         r"median counter cycles per element"),
    Case("folder", "meta.json with a byte-order mark",
         lambda s: [s.folder(), write(s.path("r", "meta.json"),
                                      b"\xef\xbb\xbf" + read(s.path("r", "meta.json"), "rb")),
                    "--from", "r"][2:], 0, r"median counter cycles per element"),
    Case("folder", "a byte that is not UTF-8",
         damaged_runs(lambda d: d.replace(line(7, d), line(7, d) + b"\xff")), 2,
         r"runs\.csv, line 7: not UTF-8 text", refused=True),
    Case("folder", "meta.json cut short", meta_text('{"sweep": {"start": '), 2,
         r"meta\.json: Expecting value", refused=True),
    Case("folder", "meta.json a list", meta_text("[1, 2]"), 2, r"r/meta\.json: not an object",
         refused=True),
    Case("folder", "meta.json nested too deep", deep, 2, r"meta\.json: ", refused=True),
    Case("folder", "labels a string", damaged_meta(lambda d: d.update(labels="sumbench_rows")), 2,
         r"labels: not a list", refused=True),
    Case("folder", "a size that is text", damaged_meta(lambda d: d.update(sizes=["64", 256])), 2,
         r"sizes\[0\]: not a whole number", refused=True),
    Case("folder", "a label of no program", damaged_meta(lambda d: d.update(labels=["other"])), 2,
         r"labels\[0\]: other is not one program's label", refused=True),
    Case("folder", "no programs", damaged_meta(lambda d: d.pop("programs")), 2,
         r"r/meta\.json: programs: missing", refused=True),
    Case("folder", "a placement of 99",
         damaged_meta(lambda d: d["machine"]["placement"].update({"64": 99})), 2,
         r"machine\.placement\.64: not a whole number from 0 to 63", refused=True),
    Case("folder", "a counter rate that is text",
         damaged_meta(lambda d: d["machine"].update(counter_hz="fast")), 2,
         r"machine\.counter_hz: not a number", refused=True),
    Case("folder", "a counter rate of NaN", meta_text('{"sweep": {"start": "2026-12-12T14:51:31"}, '
                                                      '"machine": {"counter_hz": NaN}, "programs": [], '
                                                      '"labels": [], "sizes": []}'), 2,
         r"machine\.counter_hz: not a finite number", refused=True),
    Case("folder", "a start that is not a date",
         damaged_meta(lambda d: d["sweep"].update(start="noon")), 2,
         r"sweep\.start: not an ISO 8601", refused=True),
    Case("folder", "no meta.json", lambda s: [s.folder(), os.remove(s.path("r", "meta.json")),
                                               "--from", "r"][2:], 2,
         r"r is not a results folder of the sweep: .*meta\.json: No such file", refused=True),
    Case("folder", "--from a file", lambda s: [write(s.path("f"), "x"), "--from", "f"][1:], 2,
         r"f: not a folder", refused=True, changes=()),
    Case("folder", "a run's multiply chain without its add chain",
         bench_field("probe_ratio", ""), 0, r"busy runs: "),
    Case("folder", "no load probe reading in any run",
         rows_changed(lambda rows: [row.__setitem__(rows[0].index("probe_load"), "")
                                    for row in rows[1:]]), 0,
         r"sumbench_vec .*\n.*\n.*\n(.|\n)*- no bound: the probe did not read load"),
    Case("folder", "a cache named L1d",
         damaged_meta(lambda d: d["machine"].update(caches=[["L1d", 49152], ["L2", 2097152]])), 2,
         r"machine\.caches\[0\]: 'L1d' is not L and a level", refused=True),
    Case("folder", "a plot that cannot be written: sweep.png a folder", png_is_a_folder, 1,
         r"no sweep\.png: cannot write it: Is a directory"),
    Case("folder", "a summary that cannot be written: summary.csv a folder",
         folder_at("summary.csv"), 1, r"no summary\.csv: cannot write it: Is a directory"),
    Case("folder", "no gnuplot on the machine: a note, and the other outputs",
         lambda s: [s.folder(), "--from", "r"][1:], 0, r"no sweep\.png: gnuplot is not installed",
         run=lambda s, argv: s.run(argv, path=s.path("bin"), only=True),
         check=lambda t, s, o: t.assertTrue(os.path.isfile(s.path("r", "summary.csv")))),
    Case("folder", "--compare beside an incomplete sweep", incomplete_beside, 0,
         r"B: r2 \(INCOMPLETE: interrupted by SIGINT\)", changes=("r", "r2")),
]


# --- kept state cannot poison a sweep -------------------------------------------

def kept(text):
    def prepare(s):
        os.makedirs(os.path.join(s.cache, "sumbench"))
        write(os.path.join(s.cache, "sumbench", "quiet-baselines.json"), text)
        return live()
    return prepare


def kept_folder(s):
    os.makedirs(os.path.join(s.cache, "sumbench", "quiet-baselines.json"))
    return live()


def this_machine_quiet():
    """The load probe's reading here, in core cycles per float, and the kept file's key."""
    from sumbench_sweep import machine, meta_json, store
    done = subprocess.run([os.path.join(BUILD, "probe")], capture_output=True, text=True,
                          timeout=30)
    values = machine.parse_probe(done.stdout, machine.readings(far=False))
    facts = meta_json.Facts(**machine.cpu_facts(), cores=os.cpu_count())
    return values["load"] * values["ratio"], store.machine_key(facts)


def plant_too_low(s):
    """A kept baseline for this machine, 25 times below its quiet reading."""
    quiet, key = this_machine_quiet()
    os.makedirs(os.path.join(s.cache, "sumbench"))
    write(os.path.join(s.cache, "sumbench", "quiet-baselines.json"),
          json.dumps({key: {"value": quiet / 25, "from": "a sweep elsewhere"}}))


def kept_too_low(s):
    plant_too_low(s)
    return live("--sizes", "4,8", "--rounds", "6", programs=["sumbench_rows", "sumbench_rows6"])


def forgotten(s):
    plant_too_low(s)
    return live("--forget-baseline")


def kept_from_this_sweep(test, s, outcome=None):
    """The next sweep starts from this one's quiet, not the planted one."""
    kept_now = json.loads(read(os.path.join(s.cache, "sumbench", "quiet-baselines.json")))
    test.assertEqual([e["from"] for e in kept_now.values()],
                     [f"the sweep of {s.meta()['sweep']['start'][:19]} in r"])


def quiet_runs_stay_quiet(test, s, outcome):
    busy, total = map(int, re.search(r"busy runs: (\d+) of (\d+)", outcome.out).groups())
    test.assertLess(busy, total)
    kept_from_this_sweep(test, s)


def set_aside(test, s, outcome):
    test.assertTrue(os.path.exists(os.path.join(s.cache, "sumbench",
                                                "quiet-baselines.json.unreadable")))
    json.loads(read(os.path.join(s.cache, "sumbench", "quiet-baselines.json")))


STATE = [
    Case("state", "a kept file of the wrong shape", kept("[0.05]"), 0,
         r"cannot be read \(not an object\): set aside as .*\.unreadable", check=set_aside),
    Case("state", "a kept file that is not JSON", kept("{0.05"), 0,
         r"cannot be read \(.*\): set aside", check=set_aside),
    Case("state", "a kept entry of the wrong shape", kept('{"a": {"value": "low"}}'), 0,
         r"cannot be read \(a: not a value above 0 and where it came from\)", check=set_aside),
    Case("state", "a kept file that is a folder", kept_folder, 0,
         r"cannot be read \(Is a directory\): set aside", check=set_aside),
    Case("state", "a kept baseline 25 times too low for this machine", kept_too_low, 0,
         r"the 0\.\d+ kept from a sweep elsewhere was not taken", check=quiet_runs_stay_quiet),
    Case("state", "--forget-baseline beside a kept baseline", forgotten, 0,
         r"quiet: this sweep's 10% quantile of the load probe; the kept one forgotten",
         check=kept_from_this_sweep),
]


# --- program output and options within range ------------------------------------

def reporting(**values):
    return lambda s: live(programs=[s.reporting("fake", **values)])


def non_utf8_program(s):
    path = os.path.join(s.work.encode(), b"prog\xff")
    os.symlink(program(), path)
    return live(programs=[path])


def path_with_equals(s):
    os.makedirs(s.path("a=b"))
    os.symlink(program(), s.path("a=b", "prog"))
    return live(programs=[f"mine={s.path('a=b', 'prog')}"])


def bare_path_with_equals(s):
    os.symlink(program(), s.path("x=y"))
    return live(programs=["x=y"])


def few_rows(test, s, outcome):
    test.assertLess(len(s.rows()), 2000)


INPUT = [
    Case("input", "a program that prints med = nan", reporting(med="nan"), 1,
         r"fake n=4: a report with med = nan, not a finite number above 0"),
    Case("input", "a program that prints moy = inf", reporting(moy="inf"), 1,
         r"fake n=4: a report with moy = inf, not a finite number above 0"),
    Case("input", "a program that prints a timing below zero", reporting(low="-1", med="-1", moy="-1"),
         1, r"fake n=4: a report with moy = -1\.0, not a finite number above 0"),
    Case("input", "a program whose min lies above its max", reporting(low="5.0"), 1,
         r"fake n=4: a report with min, moy, med and max out of order: 5\.0, 2\.0, 2\.0, 3\.0"),
    Case("input", "a program that prints words for numbers", reporting(med="fast"), 1,
         r"fake n=4: output is not the five report lines"),
    Case("input", "--repetitions 10^12", lambda s: live("--repetitions", "1000000000000"), 2,
         r"argument --repetitions: 1000000000000 is above 2147483647", refused=True,
         changes=("cache",)),
    Case("input", "--warm-passes 10^12", lambda s: live("--warm-passes", "1000000000000"), 2,
         r"1000000000000 is above 2147483647", refused=True, changes=("cache",)),
    Case("input", "--rounds 10^9 in a budget of 3 s",
         lambda s: live("--rounds", "1000000000", "--budget", "3"), 0, r"",
         check=few_rows),
    Case("input", "a label in bytes that are not UTF-8",
         lambda s: live(programs=[b"l\xff=" + program().encode()]), 2,
         r"label l\\udcff: holds bytes that are not UTF-8", refused=True, changes=("cache",)),
    Case("input", "a program path in bytes that are not UTF-8", non_utf8_program, 2,
         r"prog\\udcff: holds bytes that are not UTF-8", refused=True, changes=("cache", "prog*")),
    Case("input", "--out in bytes that are not UTF-8", lambda s: live(out=b"r\xff"), 2,
         r"--out r\\udcff: holds bytes that are not UTF-8", refused=True, changes=("cache",)),
    Case("input", "LABEL=PATH where the path holds =", path_with_equals, 0, r"",
         changes=("r", "cache", "a=b"), check=lambda t, s, o: t.assertIn("mine", s.meta()["labels"])),
    Case("input", "a bare path that holds =", bare_path_with_equals, 0, r"",
         changes=("r", "cache", "x=y"), check=lambda t, s, o: t.assertIn("x=y", s.meta()["labels"])),
    Case("input", "--pin -1", lambda s: live("--pin", "-1"), 2, r"--pin -1: not a CPU", refused=True,
         changes=("cache",)),
]


# --- every way a sweep ends leaves a true record ---------------------------------

def hanging(s):
    """A program that starts a child, records its pid, and waits for it."""
    return s.fake("hangs", f"sleep 60 & echo $! > {s.path('child')}; wait")


def interrupted(signals):
    """Runs the sweep until its hanging program runs, then sends it signals."""
    def run(s, argv):
        sweep = s.start(argv)
        s.wait_for(s.path("child"))
        for signum in signals:
            sweep.send_signal(signum)
            time.sleep(0.05)
        out, err = sweep.communicate(timeout=60)
        return Outcome(sweep.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    return run


def record_says(name):
    def check(test, s, outcome):
        test.assertEqual(s.meta()["sweep"]["incomplete"], f"interrupted by {name}")
        test.assertIsNone(s.meta()["sweep"]["end"])
        test.assertFalse(running(int(read(s.path("child")))), "the run's child still runs")
        for file in os.listdir(s.path("r")):
            test.assertFalse(file.endswith(".part"), file)
        if os.path.exists(s.path("r", "summary.csv")):
            test.assertGreater(len(read(s.path("r", "summary.csv")).splitlines()), 1)
    return check


def killing_gnuplot(s):
    os.makedirs(s.path("bin"))
    s.fake(os.path.join("bin", "gnuplot"), "kill -TERM $PPID; sleep 1; exit 1")
    return live()


def complete_record(test, s, outcome):
    meta = s.meta()["sweep"]
    test.assertIsNotNone(meta["end"])
    test.assertIsNone(meta["incomplete"])
    test.assertIn("no benchmark.json: stopped by SIGTERM first", outcome.err)
    test.assertIn("sweep --from r writes what a signal stopped", outcome.err)


def failed_write_recorded(test, s, outcome):
    test.assertEqual(s.meta()["sweep"]["incomplete"], "cannot write the results: File too large")


def latest_left(kind):
    def prepare(s):
        os.makedirs(s.path("sweep-out"))
        if kind == "folder":
            os.makedirs(s.path("sweep-out", "latest"))
            write(s.path("sweep-out", "latest", "mine"), "mine\n")
        else:
            write(s.path("sweep-out", "latest"), "mine\n")
        return QUICK + ["sumbench_rows"]
    return prepare


def twice_at_once(s, argv):
    sweeps = [s.start(argv) for _ in range(2)]
    ends = [p.communicate(timeout=120) for p in sweeps]
    folders = sorted(f for f in os.listdir(s.path("sweep-out")) if f != "latest")
    status = max(p.returncode for p in sweeps)
    return Outcome(status, "".join(o.decode() for o, _ in ends),
                   "".join(e.decode() for _, e in ends) + f"folders: {len(folders)}")


ENDING = [
    Case("ending", "SIGHUP, a closed terminal, during a run",
         lambda s: live("--timeout", "100", programs=[hanging(s)]), 129, r"incomplete: interrupted by SIGHUP",
         run=interrupted([signal.SIGHUP]), check=record_says("SIGHUP"), changes=("r", "cache", "child")),
    Case("ending", "a second SIGTERM during shutdown",
         lambda s: live("--timeout", "100", programs=[hanging(s)]), 143, r"incomplete: interrupted by SIGTERM",
         run=interrupted([signal.SIGTERM, signal.SIGTERM, signal.SIGTERM]),
         check=record_says("SIGTERM"), changes=("r", "cache", "child")),
    Case("ending", "a signal after the last run, while the plot is drawn", killing_gnuplot, 143,
         r"no sweep\.png: gnuplot failed", check=complete_record,
         run=lambda s, argv: s.run(argv, path=s.path("bin"))),
    Case("ending", "a write that fails mid-sweep (a file size limit)",
         lambda s: live("--sizes", "4,8", "--rounds", "30"), 1,
         r"incomplete: cannot write the results: File too large",
         run=lambda s, argv: s.run(argv, limit=6000), check=failed_write_recorded),
    Case("ending", "standard output on a full device",
         lambda s: [s.folder(), "--from", "r"][1:], 1,
         r"cannot write the tables to standard output \(No space left on device\)",
         run=lambda s, argv: s.run(argv, stdout="/dev/full")),
    Case("ending", "sweep-out/latest a folder", latest_left("folder"), 0,
         r"sweep-out/latest is not a symbolic link: left alone", changes=("sweep-out/2*", "cache")),
    Case("ending", "sweep-out/latest a file", latest_left("file"), 0,
         r"sweep-out/latest is not a symbolic link: left alone", changes=("sweep-out/2*", "cache")),
    Case("ending", "two sweeps started in the same second", lambda s: QUICK + ["sumbench_rows"], 0,
         r"folders: 2",
         run=twice_at_once, changes=("sweep-out", "cache")),
]

# --- a third round: what programs leave, what folders hold, what options say


REPORT = r"printf 'Valeur s = 1.0\nmoy = 1.0\nmin = 1.0\nmax = 1.0\nmed = 1.0\n'"


def daemonizing(s):
    """A program that starts a daemon in a session of its own, and reports."""
    return live(programs=[s.fake("leaves", f"setsid sleep 60 </dev/null >/dev/null 2>&1 & "
                                           f"echo $! >> {s.path('pids')}\n{REPORT}")])


def ghost_label(rows):
    """The first bench run's label one that no program has."""
    head = rows[0]
    k = next(i for i, row in enumerate(rows) if row[head.index("kind")] == "bench")
    rows[k][head.index("label")] = "ghost"


def outside(name, make):
    """A received folder holding name, made by make(path, victim): a link
    out of the folder, or a special file; the victim outside must stay."""
    def prepare(s):
        s.folder()
        write(s.path("victim"), "mine")
        make(s.path("r", name), s.path("victim"))
        return ["--from", "r"]
    return prepare


def victim_kept(test, s, outcome):
    test.assertEqual(read(s.path("victim")), "mine")


def stopped_for(seconds):
    """Runs a sweep of a 1 s program with a 2 s timeout, and stops the sweep
    (SIGSTOP) for seconds while the program runs."""
    def run(s, argv):
        sweep = s.start(argv)
        s.wait_for(s.path("started"))
        sweep.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        sweep.send_signal(signal.SIGCONT)
        out, err = sweep.communicate(timeout=120)
        return Outcome(sweep.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    return run


def killed_outright(group):
    """Runs the sweep until its hanging program runs, then SIGKILLs the
    sweep (its whole process group, as timeout -s KILL does, or it alone,
    as the OOM killer does)."""
    def run(s, argv):
        sweep = s.start(argv, session=True)
        s.wait_for(s.path("child"))
        (os.killpg if group else os.kill)(sweep.pid, signal.SIGKILL)
        out, err = sweep.communicate(timeout=60)
        with open(s.path("pids"), "a") as f:
            f.write(read(s.path("child")))
        return Outcome(sweep.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    return run


THIRD = [
    Case("program", "a program that starts a daemon in a session of its own", daemonizing, 0,
         r"leaves n=4 left 1 process\(es\) running: killed"),
    Case("program", "a daemon that holds the program's standard output",
         lambda s: live("--timeout", "5", programs=[s.fake(
             "holds", f"(sleep 60 & echo $! >> {s.path('pids')}); {REPORT}")]), 0,
         r"holds n=4 left 1 process\(es\) running: killed",
         check=lambda t, s, o: t.assertNotIn("no answer", o.err)),
    Case("program", "a program that floods standard error and fails",
         lambda s: live(programs=[s.fake("floods", "yes noise | head -c 300000 >&2; echo >&2; "
                                                   "echo the real reason >&2; exit 3")]), 1,
         r"floods n=4: exit status 3: the real reason"),
    Case("program", "a program whose last words are control bytes",
         lambda s: live(programs=[s.fake("garbles", r"printf 'bad\ttab\033[31mred\000nul\n' >&2;"
                                                    " exit 5")]), 1,
         r"garbles n=4: exit status 5: bad\\ttab\\x1b\[31mred",
         check=lambda t, s, o: (t.assertNotIn("\x1b", o.err),
                                t.assertIn(s.run(["--from", "r"]).status, (0, 1)))),
    Case("folder", "an output a link out of the folder",
         outside("summary.csv", lambda path, victim: os.symlink(victim, path)), 0, r"",
         check=lambda t, s, o: (victim_kept(t, s, o),
                                t.assertFalse(os.path.islink(s.path("r", "summary.csv"))))),
    Case("folder", "an output's .part name a link out of the folder",
         outside("summary.csv.part", lambda path, victim: os.symlink(victim, path)), 0, r"",
         check=victim_kept),
    Case("folder", "runs.csv a link to /dev/zero",
         outside("runs.csv", lambda path, victim: (os.remove(path), os.symlink("/dev/zero", path))),
         2, r"runs\.csv: not a regular file", refused=True),
    Case("folder", "runs.csv a FIFO",
         outside("runs.csv", lambda path, victim: (os.remove(path), os.mkfifo(path))), 2,
         r"runs\.csv: not a regular file", refused=True),
    Case("folder", "runs of a label that no program has",
         rows_changed(ghost_label), 0, r"1 runs of labels that no program of meta\.json has \(ghost\): left out"),
    Case("input", "--from with an empty folder name", lambda s: ["--from", ""], 2,
         r"--from: an empty folder name", refused=True),
    Case("input", "--compare with an empty folder name", lambda s: [s.folder(), "--compare", "r", ""][1:],
         2, r"--compare: an empty folder name", refused=True),
    Case("input", "--from beside a sweep's options", lambda s: [s.folder(), "--from", "r", "--sizes",
                                                                "64", "--out", "new"][1:],
         2, r"--sizes: an option of a sweep that runs", refused=True),
    Case("input", "LABEL=NAME of a program of the build", lambda s: live(programs=["mine=sumbench_rows"]),
         0, r"mine"),
    Case("input", "the streaming read named among the kernels",
         lambda s: live(programs=["sumbench_rows", "sumbench_stream"]), 0,
         r"sumbench_rows +sumbench_stream", check=lambda t, s, o: t.assertEqual(
             s.meta()["labels"], ["sumbench_rows"])),
    Case("state", "a relative XDG_CACHE_HOME", lambda s: live(), 0, r"",
         run=lambda s, argv: s.run(argv, cache="relative-cache"), changes=("r", "home"),
         check=lambda t, s, o: (
             t.assertFalse(os.path.exists(s.path("relative-cache"))),
             t.assertTrue(os.path.isfile(s.path("home", ".cache", "sumbench",
                                                "quiet-baselines.json"))))),
    Case("ending", "standard output closed", lambda s: [s.folder(), "--from", "r"][1:], 1,
         r"standard output is closed", run=lambda s, argv: s.run(argv, stdout="closed")),
    Case("ending", "the sweep stopped longer than a run's timeout, while the run ends",
         lambda s: live("--timeout", "2", programs=[s.fake(
             "second", f"touch {s.path('started')}; sleep 1; {REPORT}")]), 0, r"",
         run=stopped_for(3), check=lambda t, s, o: t.assertNotIn("no answer", o.err),
         changes=("r", "cache", "started")),
    Case("ending", "the sweep's process group killed outright (timeout -s KILL)",
         lambda s: live("--timeout", "100", programs=[hanging(s)]), -signal.SIGKILL, r"",
         run=killed_outright(group=True), changes=("r", "cache", "child", "pids")),
    Case("ending", "the sweep alone killed outright (the OOM killer)",
         lambda s: live("--timeout", "100", programs=[s.fake(
             "hangs", f"echo $$ > {s.path('child')}; exec sleep 60")]), -signal.SIGKILL, r"",
         run=killed_outright(group=False), changes=("r", "cache", "child", "pids")),
]

# --- a fourth round: what the sweep's caller started is not the sweep's ------


def exec_from(shell):
    """Runs the sweep as `exec` at the end of a bash script that first runs
    shell: what that started is the sweep's child, not its runs'. The
    script's job is killed after the sweep ends, and must have outlived it."""
    def run(s, argv):
        sweep = " ".join(f"'{a}'" for a in [sys.executable, SWEEP, "--build", BUILD, *argv])
        done = subprocess.run(["bash", "-c", f"{shell}\nexec {sweep}"], cwd=s.work,
                              env=s.environment(), capture_output=True, timeout=180)
        return Outcome(done.returncode, done.stdout.decode(errors="replace"),
                       done.stderr.decode(errors="replace"))
    return run


def job_outlived_the_sweep(test, s, outcome):
    job = int(read(s.path("job")))
    test.assertTrue(running(job), "the script's own job was killed")
    os.kill(job, signal.SIGKILL)


def full_then_free(s, argv):
    """Runs the sweep where no file can grow (a full disk), then again, as
    the same command once space is freed; the second's outcome."""
    first = s.run(argv, limit=1)
    write(s.path("first"), f"{first.status}\n{first.err}")
    return s.run(argv)


def full_disk_left_nothing(test, s, outcome):
    status, err = read(s.path("first")).split("\n", 1)
    test.assertEqual(status, "2")
    test.assertRegex(err, r"^sweep: r: cannot begin the records there: File too large\n$")


def healthy_program_ran(test, s, outcome):
    bench = [row for row in s.rows()[1:] if row[s.rows()[0].index("kind")] == "bench"]
    labels = {row[s.rows()[0].index("label")] for row in bench}
    test.assertIn("sumbench_rows", labels)
    test.assertNotIn("hangs", labels)
    test.assertNotIn("budget", outcome.err)


# A locale whose encoding is not UTF-8, and that Python does not coerce to it.
ASCII = {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}


def with_env(env):
    """Runs the sweep with env added to its environment: a locale, or an
    LD_PRELOAD of the user's own (a profiler's, say)."""
    def run(s, argv):
        done = subprocess.run([sys.executable, SWEEP, "--build", BUILD, *argv], cwd=s.work,
                              env=dict(s.environment(), **env), capture_output=True, timeout=180)
        return Outcome(done.returncode, done.stdout.decode(errors="replace"),
                       done.stderr.decode(errors="replace"))
    return run


def written_as_utf8(test, s, outcome):
    test.assertIn("±", read(s.path("r", "tables.txt")))
    again = with_env(ASCII)(s, ["--from", "r"])
    test.assertEqual(again.status, 0, again.err)


def label_cafe(s):
    s.folder()
    s.edit_meta(lambda d: [d.update(labels=["café"] + d["labels"][1:]),
                           d["programs"][0].update(label="café")])
    s.set_rows([[("café" if v == "sumbench_rows" else v) for v in row] for row in s.rows()])
    return ["--from", "r"]


def older_with_a_damaged_plan(d):
    """The received folder's is format 1, whose plans were "cells": the first
    one's R text."""
    d["cells"][0]["R"] = "ten"


def static_program(s):
    """A statically linked program that reports: no library loaded before
    it can move its matrix."""
    source = s.path("static.c")
    write(source, '#include <stdio.h>\nint main(void) { printf("Valeur s = 1.0\\nmoy = 1.0'
                  '\\nmin = 1.0\\nmax = 1.0\\nmed = 1.0\\n"); return 0; }\n')
    subprocess.run(["cc", "-static", "-o", s.path("static"), source], check=True)
    return live("--placement", "0,20", programs=[s.path("static")])


def build_path_with_a_space(s):
    os.symlink(BUILD, s.path("my build"))
    return [*QUICK, "--out", "r", "--build", s.path("my build"), "--placement", "16",
            "sumbench_rows"]


def preload_kept(test, s, outcome):
    seen = read(s.path("preload")).split()
    test.assertTrue(seen)
    test.assertEqual({p.split(":")[-1] for p in seen}, {"libm.so.6"})
    test.assertTrue(all(p.split(":")[0].endswith("libsumbench_shift.so") for p in seen))


ALLOCATES = r"""#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  const size_t n = (size_t)atoi(argv[1]);
#ifdef SCRATCH
  volatile float* scratch = malloc(4 * n * n);
  scratch[0] = 1;
#endif
#ifdef STDIO
  char line[512];
  FILE* stat = fopen("/proc/self/stat", "r");
  fgets(line, sizeof line, stat);
#endif
#ifdef CALLOC
  float* a = calloc(n * n, 4);
#else
  float* a = malloc(4 * n * n);
#endif
  printf("Valeur s = %d\nmoy = 1.0\nmin = 1.0\nmax = 1.0\nmed = 1.0\n", (int)((uintptr_t)a % 64));
  return 0;
}
"""


def allocating(way):
    """A program that allocates its matrix another way than the driver, and
    reports where it lies (its address modulo 64) as its sum."""
    def prepare(s):
        write(s.path("allocates.c"), ALLOCATES)
        subprocess.run(["cc", "-O0", f"-D{way}", "-o", s.path(way), s.path("allocates.c")],
                       check=True)
        return live("--sizes", "16", "--placement", "20", programs=[s.path(way)])
    return prepare


def matrix_at_20(test, s, outcome):
    head, *rows = s.rows()
    sums = {row[head.index("sum")] for row in rows if row[head.index("kind")] == "bench"}
    test.assertEqual(sums, {"20.0"})


FOURTH = [
    Case("placement", "--placement of a program that takes a scratch buffer of the matrix's size "
         "first", allocating("SCRATCH"), 0, r"", check=matrix_at_20,
         changes=("r", "cache", "allocates.c", "SCRATCH")),
    Case("placement", "--placement of a program that reads /proc/self/stat first, at n = 16",
         allocating("STDIO"), 0, r"", check=matrix_at_20,
         changes=("r", "cache", "allocates.c", "STDIO")),
    Case("placement", "--placement of a program that takes its matrix from calloc",
         allocating("CALLOC"), 0, r"", check=matrix_at_20,
         changes=("r", "cache", "allocates.c", "CALLOC")),
    Case("placement", "--placement of a statically linked program", static_program, 2,
         r"static is not linked dynamically: no library loaded before it can move its matrix",
         refused=True, changes=("r", "cache", "static*")),
    Case("placement", "--placement from a build folder whose path holds a space",
         build_path_with_a_space, 2, r"LD_PRELOAD splits a path at a space or a colon",
         refused=True, changes=("r", "cache", "my build")),
    Case("placement", "--placement beside an LD_PRELOAD of the user's own",
         lambda s: live("--placement", "16", programs=[s.fake(
             "tells", f'echo "$LD_PRELOAD" >> {s.path("preload")}; {REPORT}')]), 0, r"",
         run=with_env({"LD_PRELOAD": "libm.so.6"}), check=preload_kept, changes=("r", "cache", "preload")),
    Case("format", "\"format\": \"2\", the number written as text",
         damaged_meta(lambda d: d.update(format="2")), 2,
         r"format: \"2\" is not one this sweep reads: a whole number from 1 to 3", refused=True),
    Case("format", "a damaged plan in an older folder, whose field is cells",
         damaged_meta(older_with_a_damaged_plan), 2, r"cells\[0\]\.R: ", refused=True),
    Case("locale", "a locale whose encoding has no ± (C, without UTF-8 mode)",
         lambda s: live("--rounds", "8"), 0, r"", run=with_env(ASCII), check=written_as_utf8),
    Case("locale", "a folder with the label café, written again in that locale", label_cafe, 0,
         r"", run=with_env(ASCII),
         check=lambda t, s, o: t.assertIn("café", read(s.path("r", "tables.txt")))),
    Case("program", "a program that hangs at every size, beside a healthy one",
         lambda s: [*QUICK[:2], "--rounds", "2", "--budget", "4", "--timeout", "1", "--quiet",
                    "--out", "r", s.fake("hangs", f"sleep 60 & echo $! >> {s.path('pids')}; wait"),
                    "sumbench_rows"], 1,
         r"hangs n=4: not run: no answer within 1 s at n=1", check=healthy_program_ran),
    Case("disk", "--out on a full file system, then the same command once space is freed",
         lambda s: live(), 0, r"", run=full_then_free, check=full_disk_left_nothing,
         changes=("r", "cache", "first")),
    Case("caller", "a job the script started before `exec tools/sweep`",
         lambda s: live(), 0, r"^(?![\s\S]*left 1 process)",
         run=exec_from("sleep 60 >/dev/null 2>&1 & echo $! > job"), check=job_outlived_the_sweep,
         changes=("r", "cache", "job")),
    Case("caller", "a log through tee, set up before `exec tools/sweep`",
         lambda s: live("--quiet"), 0, r"",
         run=exec_from("exec > >(tee log) 2>&1"),
         check=lambda t, s, o: t.assertIn("relative error of the printed sum", read(s.path("log"))),
         changes=("r", "cache", "log")),
]

CASES = CODE + FOLDER + STATE + INPUT + ENDING + THIRD + FOURTH


def outcome_of(case, work):
    s = Setting(work)
    argv = case.prepare(s)
    before = s.snapshot(case.changes)
    outcome = (case.run or Setting.run)(s, argv)
    touched = sorted(set(before.items()) ^ set(s.snapshot(case.changes).items()))
    return s, outcome, sorted({path for path, _ in touched})


def assert_ends_as_it_says(test, case, s, outcome, touched):
    said = outcome.out + outcome.err
    test.assertNotIn("Traceback", said)
    test.assertEqual(outcome.status, case.status, said)
    if case.says:
        test.assertRegex(said, case.says)
    if case.refused:
        test.assertEqual((outcome.out, len(outcome.err.splitlines())), ("", 1), said)
    test.assertEqual(touched, [], "touched outside the folders it may change")
    test.assertFalse(os.path.exists(s.path("pwned")))
    if os.path.exists(s.path("pids")):
        pids = list(map(int, read(s.path("pids")).split()))
        deadline = time.monotonic() + 2  # a death signal takes a moment to land
        while any(map(running, pids)) and time.monotonic() < deadline:
            time.sleep(0.02)
        test.assertEqual([pid for pid in pids if running(pid)], [],
                         "processes that outlived the sweep")
    if case.check:
        case.check(test, s, outcome)


class Hostile(unittest.TestCase):
    def test_every_case_ends_as_it_says(self):
        for case in CASES:
            with self.subTest(f"{case.kind}: {case.name}"), tempfile.TemporaryDirectory() as work:
                assert_ends_as_it_says(self, case, *outcome_of(case, os.path.realpath(work)))


def table():
    """Each case's outcome, as a Markdown table: what the sweep said, and
    whether the case ended as it says (else the first check it failed)."""
    print("| kind | case | expected | outcome | as expected |")
    print("|---|---|---|---|---|")
    for case in CASES:
        with tempfile.TemporaryDirectory() as work:
            outcome = Outcome("-", "", "")
            try:
                s, outcome, touched = outcome_of(case, os.path.realpath(work))
                assert_ends_as_it_says(unittest.TestCase(), case, s, outcome, touched)
                verdict = "yes"
            except Exception as error:  # the table shows whatever happened
                verdict = f"no: {type(error).__name__}: {str(error).splitlines()[0][:100]}"
        lines = (outcome.out + outcome.err).splitlines()
        said = next((l for l in lines if case.says and re.search(case.says, l)),
                    (outcome.err.strip().splitlines() or [""])[-1])
        cells = [case.kind, case.name, str(case.status), f"{outcome.status}: {said.strip()[:110]}",
                 verdict]
        print("| " + " | ".join(c.replace("|", "/").replace("\n", " ") for c in cells) + " |")


if __name__ == "__main__":
    if TABLE:
        table()
    else:
        unittest.main(argv=sys.argv[:1])
