"""The command line: options, programs, the results folder, and the sweep itself."""

import argparse
import datetime
import math
import os
import random
import signal
import sys
import time

from . import machine, measure, records, report, schedule, summary

# n from 16 (1 KiB) to 4096 (64 MiB), two points per octave of n: from a
# matrix that fits in any L1 to one that a core's share of a last-level cache
# holds on few machines. Larger matrices take seconds per call in the column
# order.
DEFAULT_SIZES = [16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096]
DEFAULT_ROUNDS = 15
# The default sweep takes about two minutes: its rounds are planned to take
# no more than ROUNDS_SHARE of what is left of this budget after the pilot
# runs, and the cells short of quiet runs or with wide intervals run again
# in the rest, for at most REQUEUE_SHARE of the time taken until then.
DEFAULT_BUDGET = 105.0
ROUNDS_SHARE = 0.8
REQUEUE_SHARE = 0.4
DEFAULT_OUT = "sweep-out"
TIMER_REPETITIONS = 1000

EPILOG = f"""
programs: each a path, a program name from the build's builds.json, or LABEL=PATH;
labels must be unique. Default: every kernel program of the build.

output: a folder per sweep, never reused: {DEFAULT_OUT}/<UTC date-time>/ unless --out
names another (which must be new or empty); {DEFAULT_OUT}/latest points at the newest
complete one. In it:
  runs.csv     every process the sweep started, in start order, with its outcome
  meta.json    the machine, the programs, the options; "end" is null while it runs
               or when it stopped early, with the reason in "incomplete"
  summary.csv  one row per program and n: the estimate and every mark
  sweep.png    the curves (needs gnuplot)
The tables go to standard output, progress to standard error.

exit status: 0 every run succeeded; 1 some run or the sweep failed (the tables
still show the rest); 2 bad usage; 130 interrupted (SIGINT; 143 for SIGTERM).
"""


class Usage(Exception):
    """A bad command line: exit status 2."""


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


def note(text):
    print(f"sweep: {text}", file=sys.stderr, flush=True)


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not at least 1")
    return value


def size_list(text):
    sizes = [positive_int(item.strip()) for item in text.split(",") if item.strip()]
    if not sizes:
        raise argparse.ArgumentTypeError("no size given")
    return sorted(set(sizes))


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a finite number of seconds above 0")
    return value


def default_build():
    """Installed, the sweep's own folder; in a checkout, build/ beside tools/."""
    here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    if os.path.exists(os.path.join(here, "builds.json")):
        return here
    return os.path.normpath(os.path.join(here, os.pardir, "build"))


def parse_args(argv):
    parser = Parser(prog="sweep", description="Runs benchmark programs over a range of matrix "
                    "sizes and compares them.", epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="*", help="the programs to compare (see below)")
    parser.add_argument("--build", default=default_build(),
                        help="the build folder, for default programs, the reference and the "
                             "probe (default: %(default)s)")
    parser.add_argument("--sizes", type=size_list, default=DEFAULT_SIZES,
                        help="comma-separated matrix sizes n (default: 16 to 4096)")
    parser.add_argument("--repetitions", type=positive_int,
                        help="R for every program and size (default: per program and size, "
                             "from a pilot run: the timed calls sum at least "
                             f"{schedule.ELEMENTS_PER_RUN:,} elements, and the R untimed calls "
                             "before them are at least --warm-passes passes over the matrix, "
                             f"or {schedule.WARM_SECONDS:g} s where those take longer, but "
                             f"never fewer than {schedule.MIN_WARM})")
    parser.add_argument("--warm-passes", type=positive_int, default=schedule.WARM_PASSES,
                        help="the untimed calls that let the matrix settle in the caches "
                             "before the timed ones (default: %(default)s)")
    parser.add_argument("--rounds", type=positive_int, default=DEFAULT_ROUNDS,
                        help="rounds: each runs every program at every size once; the cells "
                             "whose runs are longest take fewer, down to "
                             f"{schedule.MIN_ROUNDS}, where all would not fit in the budget "
                             "(default: %(default)s)")
    parser.add_argument("--budget", type=seconds, default=DEFAULT_BUDGET,
                        help="seconds from the start after which the sweep runs nothing more "
                             "than its rounds: the rounds are planned to fit in it, and the "
                             "cells short of quiet runs or with wide intervals run again "
                             f"until then, for at most {REQUEUE_SHARE:.0%} more time than the "
                             "sweep took until the rounds ended (default: %(default)g)")
    parser.add_argument("--seed", type=int,
                        help="the seed of the rounds' order (default: a random one, recorded)")
    parser.add_argument("--out", help=f"the results folder (default: a new one in {DEFAULT_OUT}/)")
    parser.add_argument("--timeout", type=seconds, default=60.0,
                        help="seconds a single run may take (default: %(default)g)")
    parser.add_argument("--pin", type=int, metavar="CPU",
                        help="run every program and the probe on this CPU (default: each run "
                             "and its probe on one CPU, taking the CPUs in turn)")
    parser.add_argument("--from", dest="from_dir", metavar="DIR",
                        help="print the tables and redraw the plot of an earlier sweep, "
                             "running nothing")
    parser.add_argument("--compare", nargs=2, metavar=("DIR_A", "DIR_B"),
                        help="compare the estimates of two earlier sweeps, running nothing")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(2 ** 32)
    if args.pin is not None and args.pin not in os.sched_getaffinity(0):
        raise Usage(f"--pin {args.pin}: not a CPU this process may run on "
                    f"({', '.join(map(str, sorted(os.sched_getaffinity(0))))})")
    return args


def read_builds(build):
    path = os.path.join(build, "builds.json")
    if not os.path.exists(path):
        raise Usage(f"{path} not found: build first (cmake -S . -B build && cmake --build build)")
    try:
        builds = records.read_json(path)["builds"]
    except (OSError, ValueError, KeyError) as error:
        raise Usage(f"{path} cannot be read: {error}") from None
    for b in builds:  # paths relative to the file, as installed
        b["path"] = os.path.normpath(os.path.join(build, b["path"]))
    return builds


def check_program(path):
    if not os.path.exists(path):
        raise Usage(f"{path} not found: build first (cmake -S . -B build && cmake --build build)")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise Usage(f"{path} is not an executable program")
    return os.path.abspath(path)


def builds_or_none(folder):
    """The table of builds of a folder, or [] where it has none."""
    try:
        return read_builds(folder)
    except Usage:
        return []


def resolve_programs(args):
    """([{label, path, order, role}] of the programs of the rounds, the compared
    ones and the bound, the reference or None, {tool: path or None} of the
    probe and the placement helper)."""
    builds = read_builds(args.build) if not args.programs else builds_or_none(args.build)
    if not args.programs:
        wanted = [(b["program"], b["path"]) for b in builds if b["role"] == "kernel"]
    else:
        wanted = []
        for item in args.programs:
            label, _, path = item.rpartition("=")
            if not label:
                path = item
                if os.sep not in path and not os.path.exists(path):
                    named = [b["path"] for b in builds if b["program"] == path]
                    if not named:
                        raise Usage(f"{path}: no such file, nor a program of {args.build}")
                    path = named[0]
                label = os.path.basename(path)
            wanted.append((label, path))
    programs, seen = [], {}
    for label, path in wanted:
        if label in seen:
            raise Usage(f"two programs are labelled {label}: {seen[label]} and {path}; "
                        f"name them LABEL=PATH")
        seen[label] = path
        programs.append({"label": label, "path": check_program(path), "role": "kernel"})

    def of_role(role):
        found = [b for b in builds if b["role"] == role]
        return ({"label": found[0]["program"], "path": check_program(found[0]["path"]),
                 "role": role} if found else None)

    reference = of_role("reference")
    bound = of_role("bound")
    if bound and bound["label"] not in seen:
        programs.append(bound)
    # A program of a build has the order of additions that its table row
    # names, in the build's builds.json or in the one of its own folder.
    orders = {}
    for table in [builds] + [builds_or_none(os.path.dirname(p["path"])) for p in programs]:
        for b in table:
            orders.setdefault(os.path.realpath(b["path"]), b["order"])
    for p in programs:
        p["order"] = orders.get(os.path.realpath(p["path"]))
    tools = {}
    for name in ("probe", "placement"):
        path = os.path.join(args.build, name)
        tools[name] = check_program(path) if os.path.exists(path) else None
    return programs, reference, tools


def check_sizes(sizes):
    available = machine.memory_available()
    for n in sizes:
        if n > 46340:
            raise Usage(f"n = {n}: the programs take n <= 46340, so that n*n fits an int")
        if available is not None and 4 * n * n > available:
            raise Usage(f"n = {n}: its {report.human(4 * n * n)} matrix would not fit in the "
                        f"{report.human(available)} of memory available")


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def results_folder(args):
    """Creates the sweep's folder; returns (path, the default base or None)."""
    if args.out is not None:
        path = args.out
        if path == "":
            raise Usage("--out: an empty folder name")
        if os.path.exists(path) and not os.path.isdir(path):
            raise Usage(f"--out {path}: not a folder")
        if os.path.isdir(path) and os.listdir(path):
            raise Usage(f"--out {path}: the folder is not empty; results are never overwritten")
        base = None
    else:
        base = DEFAULT_OUT
        stamp = utc_now().strftime("%Y-%m-%dT%H-%M-%SZ")
        path, k = os.path.join(base, stamp), 1
        while os.path.exists(path):
            k += 1
            path = os.path.join(base, f"{stamp}-{k}")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Usage(f"--out {path}: cannot create it: {error.strerror}") from None
    return path, base


def point_latest(base, folder):
    """base/latest -> folder, replaced atomically."""
    link = os.path.join(base, "latest")
    temporary = link + ".part"
    if os.path.lexists(temporary):
        os.remove(temporary)
    os.symlink(os.path.basename(folder), temporary)
    os.replace(temporary, link)


def baselines_file():
    """Where the quiet baselines of earlier sweeps are kept, one per machine."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "sumbench", "probe-baselines.json")


def machine_key():
    facts = machine.cpu_facts()
    return f"{facts['model']} family {facts['family']} model {facts['cpu_model']}"


def read_baselines():
    try:
        return records.read_json(baselines_file())
    except (OSError, ValueError):
        return {}


def keep_baseline(value):
    """Keeps the lowest quiet baseline seen on this machine; a failure to keep it
    loses nothing of the sweep."""
    if not value:
        return
    kept = read_baselines()
    key = machine_key()
    if key in kept and kept[key] <= value:
        return
    kept[key] = value
    try:
        os.makedirs(os.path.dirname(baselines_file()), exist_ok=True)
        records.write_json(baselines_file(), kept)
    except OSError as error:
        note(f"cannot keep the probe's baseline in {baselines_file()}: {error.strerror}")


class Sweep:
    """One sweep: runs processes, records each as it ends, and keeps meta.json current."""

    def __init__(self, args, folder, programs, reference, tools):
        self.args = args
        self.folder = folder
        self.probe = tools["probe"]
        self.placement = tools["placement"]
        self.runner = measure.Runner(args.timeout)
        # A busy spell belongs to one CPU (another tenant's work beside it), so
        # the probe reads the CPU its run is about to use.
        self.cpus = [args.pin] if args.pin is not None else sorted(os.sched_getaffinity(0))
        self.runs = []
        self.failures = 0
        self.probe_failed = False
        self.kept_baseline = read_baselines().get(machine_key(), None)
        self.started = time.monotonic()
        self.file = records.RunsFile(os.path.join(folder, "runs.csv"))
        options = {k: v for k, v in vars(args).items() if k not in ("from_dir", "compare")}
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
        self.meta = {
            "sweep": {"start": utc_now().isoformat(), "end": None,
                      "incomplete": "still running", "options": options,
                      "commit": machine.commit_of(root)},
            "machine": dict(machine.cpu_facts(), cores=os.cpu_count(),
                            caches=machine.cache_levels(self.cpus),
                            memory=machine.memory_available(), counter_hz=None, placement={},
                            kept_baseline=self.kept_baseline),
            "programs": [dict(p, bytes=os.path.getsize(p["path"]),
                              compiler=machine.compiler_of(p["path"])) for p in programs],
            "reference": reference,
            "probe": self.probe,
            "labels": [p["label"] for p in programs if p["role"] == "kernel"],
            "sizes": args.sizes,
        }
        self.write_meta()

    def write_meta(self):
        records.write_json(os.path.join(self.folder, "meta.json"), self.meta)

    def run(self, kind, label, path, n, r, round_, attempt=1, argv=None):
        seq = len(self.runs) + 1
        cpu = self.cpus[seq % len(self.cpus)]
        reading = self.read_probe(cpu) if kind in ("bench", "pilot") else {}
        start = utc_now().isoformat()
        outcome = self.runner.run(argv or [path, str(n), str(r)], cpu)
        run = records.Run(seq=seq, start=start, kind=kind, label=label, path=path, n=n, R=r,
                          round=round_, attempt=attempt, status=outcome.status, cpu=str(cpu),
                          seconds=round(outcome.seconds, 4), probe=reading)
        if run.ok and kind != "machine":
            values = measure.parse_report(outcome.out)
            if values is None:
                run.status = "output is not the five report lines"
            else:
                run.sum, run.moy, run.min, run.max, run.med = values
        if not run.ok:
            self.failures += 1
            note(f"{label} n={n}: {run.status}")
        self.runs.append(run)
        self.file.write(run)
        return run, outcome

    def read_probe(self, cpu):
        """The probe's reading of the CPU just before a benchmark run on it."""
        if self.probe is None:
            return {}
        outcome = self.runner.run([self.probe], cpu)
        values = machine.parse_probe(outcome.out, machine.READINGS)
        if outcome.status != "ok" or values is None:
            if not self.probe_failed:
                note(f"the probe failed ({outcome.status}): runs without a reading count as quiet")
            self.probe_failed = True
            return {}
        return values

    def measure_machine(self, sizes):
        """The counter's rate, and where the programs put the matrix at each n."""
        if self.probe is None:
            note(f"no probe in {self.args.build}: every run counts as quiet, and the counter's "
                 "rate and the bounds are unknown")
        else:
            run, outcome = self.run("machine", "probe", self.probe, 0, 0, 0,
                                    argv=[self.probe, "--machine"])
            values = machine.parse_probe(outcome.out, machine.COUNTER) if run.ok else None
            if values:
                self.meta["machine"]["counter_hz"] = values["hz"]
        if self.placement is not None:
            for n in sizes:
                run, _ = self.run("placement", "placement", self.placement, n, 1, 0)
                if run.ok:
                    self.meta["machine"]["placement"][str(n)] = int(run.value("sum"))
        self.write_meta()

    def elapsed(self):
        return time.monotonic() - self.started

    def go(self, programs, reference):
        self.measure_machine(self.args.sizes)
        for p in programs:
            note(f"timer cost of {p['label']} (n=1)")
            self.run("timer", p["label"], p["path"], 1, TIMER_REPETITIONS, 0)
        if reference:
            for n in self.args.sizes:
                self.run("reference", reference["label"], reference["path"], n, 1, 0)
        path = {p["label"]: p["path"] for p in programs}
        cells = self.pilot(path)
        labels = list(path)
        plan = schedule.plan(labels, self.args.sizes, self.args.rounds, self.args.seed,
                             {key: cell["rounds"] for key, cell in cells.items()})
        for k, (round_, n, label) in enumerate(plan, 1):
            r = cells[label, n]["R"]
            note(f"[{k}/{len(plan)}] {label} n={n} R={r} round {round_}/{self.args.rounds}, "
                 f"{self.elapsed():.1f} s")
            self.run("bench", label, path[label], n, r, round_)
        # Cells short of quiet runs or with wide intervals again, while the
        # time allows, in passes: each pass runs every such cell once, the
        # fewest quiet runs first and, among equals, the quickest. A cell that
        # failed once is not run again: its program is at fault.
        deadline = min(self.args.budget, self.elapsed() * (1 + REQUEUE_SHARE))
        while self.elapsed() < deadline:
            analysed = summary.summarise(self.runs, labels, self.args.sizes,
                                         summary.baseline(self.runs, self.kept_baseline),
                                         summary.counter_step(self.meta, self.runs))
            short = summary.short_cells(analysed)
            if not short:
                break
            for label, n in short:
                if self.elapsed() >= deadline:
                    break
                attempt = 1 + sum(r.kind == "bench" and (r.label, r.n) == (label, n)
                                  for r in self.runs)
                note(f"again: {label} n={n}, {self.elapsed():.1f} s")
                self.run("bench", label, path[label], n, cells[label, n]["R"], 0, attempt=attempt)

    def pilot(self, path):
        """{(label, n): {R, rounds, call_seconds}} of every program at every
        size, from one pilot run of each with R = 1, and kept in meta.json."""
        hz = self.meta["machine"]["counter_hz"]
        started, seconds, cells = time.monotonic(), {}, {}
        for n in self.args.sizes:
            for label in path:
                note(f"pilot: {label} n={n}, {self.elapsed():.1f} s")
                before = time.monotonic()
                run, _ = self.run("pilot", label, path[label], n, 1, 0)
                call = run.value("med") * n * n / hz if run.ok and hz else None
                r = self.args.repetitions or schedule.repetitions(n, call, self.args.warm_passes)
                seconds[label, n] = schedule.run_seconds(time.monotonic() - before, call or 0, r)
                cells[label, n] = {"R": r, "call_seconds": call}
        left = (self.args.budget - self.elapsed()) * ROUNDS_SHARE
        rounds = schedule.plan_cells(seconds, self.args.rounds, left)
        for key, cell in cells.items():
            cell["rounds"] = rounds[key]
        self.meta["cells"] = [dict(label=label, n=n, **cell) for (label, n), cell in cells.items()]
        note(f"pilot: {len(cells)} runs in {time.monotonic() - started:.1f} s; the rounds are "
             f"planned to take {sum(seconds[k] * rounds[k] for k in seconds):.0f} s")
        self.write_meta()
        return cells

    def finish(self, incomplete=None):
        self.file.close()
        self.meta["sweep"]["end"] = None if incomplete else utc_now().isoformat()
        self.meta["sweep"]["incomplete"] = incomplete
        self.write_meta()
        report.write_summary(os.path.join(self.folder, "summary.csv"), self.meta, self.runs)


def print_lines(lines):
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()


def draw(folder, meta, runs):
    why_not = report.plot(os.path.join(folder, "sweep.png"), meta, runs)
    if why_not:
        note(f"no plot: {why_not}")
    else:
        note(f"plot: {os.path.join(folder, 'sweep.png')}")


def load_folder(folder):
    try:
        meta = records.read_json(os.path.join(folder, "meta.json"))
        runs = records.read_runs(os.path.join(folder, "runs.csv"))
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Usage(f"{folder} is not a results folder of the sweep: {error}") from None
    return meta, runs


def from_folder(folder):
    meta, runs = load_folder(folder)
    print_lines(report.render(meta, runs))
    draw(folder, meta, runs)
    return 0


def compare_folders(a, b):
    meta_a, runs_a = load_folder(a)
    meta_b, runs_b = load_folder(b)
    print_lines([f"A: {a}", f"B: {b}"] + report.compare(meta_a, runs_a, meta_b, runs_b))
    return 0


def sweep(args):
    programs, reference, tools = resolve_programs(args)
    check_sizes(args.sizes)
    folder, base = results_folder(args)
    note(f"results in {folder}")
    current = Sweep(args, folder, programs, reference, tools)
    status, incomplete = 0, None
    try:
        current.go(programs, reference)
    except Interrupted as stop:
        status, incomplete = 128 + stop.signum, f"interrupted by {stop}"
    except OSError as error:
        status, incomplete = 1, f"cannot write the results: {error.strerror}"
    try:
        current.finish(incomplete)
    except OSError as error:
        status, incomplete = 1, incomplete or f"cannot write the results: {error.strerror}"
    if incomplete is None:
        keep_baseline(summary.baseline(current.runs))
        if base is not None:
            point_latest(base, folder)
    print_lines(report.render(current.meta, current.runs))
    draw(folder, current.meta, current.runs)
    note(f"{'stopped' if incomplete else 'done'} in {current.elapsed():.1f} s; "
         f"runs: {os.path.join(folder, 'runs.csv')}")
    if incomplete:
        note(f"incomplete: {incomplete}")
        return status
    return 1 if current.failures else 0


def main(argv=None):
    def stop(signum, _frame):
        raise Interrupted(signum)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
        if args.from_dir and args.compare:
            raise Usage("--from and --compare: one at a time")
        if args.from_dir:
            return from_folder(args.from_dir)
        if args.compare:
            return compare_folders(*args.compare)
        return sweep(args)
    except Usage as error:
        print(f"sweep: {error}", file=sys.stderr)
        return 2
    except Interrupted as stop_:
        print(f"sweep: interrupted by {stop_}", file=sys.stderr)
        return 128 + stop_.signum
    except BrokenPipeError:
        # Nobody reads the tables any more; the folder still holds everything.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("sweep: standard output was closed; the results folder holds everything",
              file=sys.stderr)
        return 1
