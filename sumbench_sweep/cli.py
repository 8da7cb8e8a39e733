"""The command line: the options, and what to do with them: a sweep, the
outputs of an earlier one (--from), or two earlier ones side by side
(--compare)."""

import argparse
import dataclasses
import math
import os
import random
import signal
import sys
import time

from . import Usage, analysis, builds, export, machine, measure, schedule, session, store
from .export import compare, tables
from .meta_json import Facts, Options
from .progress import Progress
from .runs_csv import INT_MAX
from .text import checked, shown
from .units import human, matrix_bytes

# n from 16 (1 KiB) to 4096 (64 MiB): from a matrix that fits in any L1 to
# one that a core's share of a last-level cache holds on few machines; two
# points per octave of n up to 1024 (4 MiB), one beyond, where a run's fill of
# the matrix alone takes a tenth of a second or more, so that every cell gets
# enough runs in two minutes. Larger matrices take seconds per call in the
# column order.
DEFAULT_SIZES = [16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096]
# The default sweep takes about two minutes: see session.ROUNDS_SHARE.
DEFAULT_BUDGET = 110.0
# The programs take n <= 46340, so that n*n fits an int.
MAX_N = 46340

EPILOG = f"""
programs: each a path, a program name from the build's builds.json, or LABEL=PATH;
labels must be unique. Default: every kernel program of the build. The build's
bound programs (sumbench_stream, sumbench_scalar_stream, sumbench_column_walk)
run beside them, each read as a bound even where named.

output: a folder per sweep, never reused: {store.DEFAULT_BASE}/<UTC date-time>/ unless --out
names another (which must be new or empty); {store.DEFAULT_BASE}/latest points at the newest
complete one. In it:
  runs.csv        every process the sweep started, in start order, with its outcome
  meta.json       the machine, the programs, the options, each cell's R and rounds;
                  "end" is null while it runs or when it stopped early, with the
                  reason in "incomplete"
""" + "".join(f"  {e.FILE:<15} {e.WHAT}\n" for e in export.EXPORTERS) + """
The tables also go to standard output. Progress goes to standard error: at a
terminal one line rewritten in place, elsewhere a line per phase and round.

exit status: 0 every run succeeded; 1 some run or the sweep failed (the tables
still show the rest); 2 bad usage or a results folder that cannot be read;
128 + the signal's number where SIGINT (130), SIGTERM (143) or SIGHUP (129)
ended it: the runs stop, meta.json says so, and the outputs are written
unless a signal comes while they are.
"""


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


def positive_int(text):
    """A whole number from 1 to INT_MAX: the programs take R as an int, and
    nothing else counts further."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{shown(text)}' is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not at least 1")
    if value > INT_MAX:
        raise argparse.ArgumentTypeError(f"{value} is above {INT_MAX}")
    return value


def place(text):
    """A place of the matrix, bytes past a 64-byte boundary: 0 to 63."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < 64:
        raise argparse.ArgumentTypeError(f"'{shown(text)}' is not a whole number from 0 to 63")
    return value


def listed(read, what):
    """The reader of a comma-separated list of values, each read by read:
    sorted, each once."""
    def parse(text):
        values = [read(item.strip()) for item in text.split(",") if item.strip()]
        if not values:
            raise argparse.ArgumentTypeError(f"no {what} given")
        return sorted(set(values))
    return parse


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{shown(text)}' is not a number of seconds") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a finite number of seconds above 0")
    return value


# The options of a sweep that runs, and their names in the parsed arguments
# (--build too only says where programs are, and harms nothing).
def _option(field):
    """How the command line names an option of meta_json.Options."""
    return field if field == "programs" else "--" + field.replace("_", "-")


# The options of a sweep that runs, as meta.json keeps them (meta_json.Options),
# which --from and --compare refuse: the folder they read holds them already.
# The build folder is not among them: it has a default of its own everywhere.
RUN_OPTIONS = tuple((_option(f.name), f.name) for f in dataclasses.fields(Options)
                    if f.name != "build")


def parse_args(argv):
    parser = Parser(prog="sweep", description="Runs benchmark programs over a range of matrix "
                    "sizes and compares them.", epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="*", help="the programs to compare (see below)")
    parser.add_argument("--build", default=builds.default_folder(),
                        help="the build folder, for default programs, the reference and the "
                             "probe (default: %(default)s)")
    parser.add_argument("--sizes", type=listed(positive_int, "size"), default=DEFAULT_SIZES,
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
    parser.add_argument("--rounds", type=positive_int, default=schedule.ROUNDS,
                        help="the most rounds a cell takes; each round runs the programs at "
                             "each of its sizes once. The budget goes to the sizes whose runs "
                             "cost least first, down to "
                             f"{schedule.MIN_ROUNDS} rounds for the costliest, where all would "
                             "not fit in it (default: %(default)s)")
    parser.add_argument("--budget", type=seconds, default=DEFAULT_BUDGET,
                        help="seconds from the start after which the sweep runs nothing more "
                             "than its rounds: the rounds are planned to fit in it, and the "
                             "cells short of quiet runs or with wide intervals run again "
                             f"until then, for at most {session.REQUEUE_SHARE * 100:.0f}%% more time "
                             "than the sweep took until the rounds ended (default: %(default)g)")
    parser.add_argument("--seed", type=int,
                        help="the seed of the rounds' order (default: a random one, recorded)")
    parser.add_argument("--out",
                        help=f"the results folder (default: a new one in {store.DEFAULT_BASE}/)")
    parser.add_argument("--timeout", type=seconds, default=60.0,
                        help="seconds a single run may take (default: %(default)g)")
    parser.add_argument("--pin", type=int, metavar="CPU",
                        help="run every program and the probe on this CPU (default: each run "
                             "and its probe on one CPU, taking the CPUs in turn)")
    parser.add_argument("--placement", type=listed(place, "place"), default=[],
                        metavar="MU[,MU...]",
                        help="run every program with its matrix at each of these places, bytes "
                             "past a 64-byte boundary (0 to 63), a column each in the tables "
                             "(program@MU); the matrix is moved by a library loaded before "
                             "the C library, which the build makes (default: where malloc "
                             "puts it)")
    parser.add_argument("--forget-baseline", action="store_true",
                        help="do not take the load probe's quiet baseline kept from earlier "
                             "sweeps on this machine: this sweep finds its own, and keeps it")
    parser.add_argument("--quiet", action="store_true",
                        help="say nothing on standard error but what failed")
    parser.add_argument("--from", dest="from_dir", metavar="DIR",
                        help="print the tables of an earlier sweep and write its outputs again, "
                             "running nothing")
    parser.add_argument("--compare", nargs=2, metavar=("DIR_A", "DIR_B"),
                        help="compare the estimates of two earlier sweeps, running nothing")
    args = parser.parse_args(argv)
    if args.pin is not None and args.pin not in os.sched_getaffinity(0):
        raise Usage(f"--pin {args.pin}: not a CPU this process may run on "
                    f"({', '.join(map(str, sorted(os.sched_getaffinity(0))))})")
    if args.from_dir is not None and args.compare is not None:
        raise Usage("--from and --compare: one at a time")
    folders = [args.from_dir] if args.from_dir is not None else args.compare or []
    if any(folder == "" for folder in folders):
        raise Usage(f"{'--from' if args.from_dir is not None else '--compare'}: an empty "
                    "folder name")
    if folders:
        # What a sweep runs and how: an earlier sweep's folder holds it already.
        given = [option for option, dest in RUN_OPTIONS
                 if getattr(args, dest) not in (parser.get_default(dest), [])]
        if given:
            raise Usage(f"{given[0]}: an option of a sweep that runs, not of --from or "
                        "--compare, which run nothing")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(2 ** 32)
    # What goes into the records and the tables is text on one line.
    for option, value in (("--build", args.build), ("--out", args.out)):
        if value is not None:
            checked(value, option)
    return args


def options_of(args):
    return Options(**{f.name: getattr(args, f.name) for f in dataclasses.fields(Options)})


def check_sizes(sizes):
    available = machine.memory_available()
    for n in sizes:
        if n > MAX_N:
            raise Usage(f"n = {n}: the programs take n <= {MAX_N}, so that n*n fits an int")
        if available is not None and matrix_bytes(n) > available:
            raise Usage(f"n = {n}: its {human(matrix_bytes(n))} matrix would not fit in the "
                        f"{human(available)} of memory available")


class OutputLost(Exception):
    """Standard output cannot be written: closed, or on a full device."""


def print_lines(lines):
    try:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except OSError as error:
        raise OutputLost(error.strerror) from None


def report(result, folder, progress, signals):
    """Prints the tables and writes every output into folder, but those that
    a signal, come meanwhile, leaves for later; returns 1 where standard
    output is lost or an output cannot be written, else 0. An output that
    needs a tool the machine lacks is a note, not a failure."""
    signals.raising = False
    seen = len(signals.received)
    status = 0
    try:
        print_lines(tables.lines(result))
    except OutputLost as lost:
        status = output_lost(lost, progress)
    failed, skipped = export.export(result, folder, lambda: signals.since(seen))
    for name, why in skipped:
        progress.note(f"no {name}: {why}")
    for name, why in failed:
        progress.error(f"no {name}: {why}")
        status = 1
    if len(signals.received) > seen:
        progress.error(f"sweep --from {shown(folder)} writes what a signal stopped")
    return status


def output_lost(lost, progress):
    # Nobody reads the tables; what is left in the buffer goes nowhere.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    progress.error(f"cannot write the tables to standard output ({lost}); the results "
                   "folder holds them")
    return 1


def analyse_folder(folder, progress):
    meta, runs, notes = store.load(folder)
    for note in notes:
        progress.error(note)
    return analysis.analyse(meta, runs)


def from_folder(folder, progress, signals):
    status = report(analyse_folder(folder, progress), folder, progress, signals)
    return 128 + signals.received[0] if signals.received else status


def compare_folders(a, b, progress):
    results = [analyse_folder(f, progress) for f in (a, b)]
    heads = [f"{name}: {shown(folder)}" + (f" (INCOMPLETE: {r.meta.sweep.incomplete})"
                                           if r.meta.sweep.incomplete else "")
             for name, folder, r in zip("AB", (a, b), results)]
    print_lines(heads + compare.lines(*results))
    return 0


def machine_facts(cpus, forget, progress):
    """The machine's Facts as read now, with the baseline kept for it from
    earlier sweeps unless forget."""
    facts = Facts(**machine.cpu_facts(), cores=os.cpu_count(), caches=machine.cache_levels(cpus),
                  memory=machine.memory_available())
    if not forget:
        facts.kept_baseline, facts.kept_from, note = store.kept_baseline(facts)
        if note:
            progress.error(note)
    return facts


def sweep(args, progress, signals):
    programs, reference, tools = builds.resolve(args.programs, args.build)
    check_sizes(args.sizes)
    cpus = [args.pin] if args.pin is not None else sorted(os.sched_getaffinity(0))
    root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    programs = [dataclasses.replace(p, bytes=os.path.getsize(p.path),
                                    compiler=machine.compiler_of(p.path)) for p in programs]
    if args.placement:
        if tools["shift"] is None:
            raise Usage(f"--placement: no libsumbench_shift.so in {shown(args.build)} (a "
                        "sanitised build has none): the matrix cannot be moved")
        if any(c in tools["shift"] for c in " :"):
            raise Usage(f"--placement: {shown(tools['shift'])}: LD_PRELOAD splits a path at a "
                        "space or a colon: build in a folder whose path has neither")
        for p in programs:
            if not machine.dynamically_linked(p.path):
                raise Usage(f"--placement: {shown(p.label)} is not linked dynamically: no "
                            "library loaded before it can move its matrix")
        programs = [dataclasses.replace(p, label=f"{p.label}@{mu}", place=mu)
                    for p in programs for mu in args.placement]
    meta = session.new_meta(options_of(args), programs, reference,
                            machine_facts(cpus, args.forget_baseline, progress), tools["probe"],
                            machine.commit_of(root))
    current = session.Session(meta, measure.Runner(args.timeout, tools["launch"]),
                              time.monotonic, cpus, progress, tools)
    folder, base, made = store.new_folder(args.out)
    try:
        current.open(folder)
    except OSError as error:
        current.close()
        store.abandon(folder, made)
        raise Usage(f"{shown(folder)}: cannot begin the records there: {error.strerror}") from None
    progress.note(f"results in {shown(folder)}")
    incomplete = None
    try:
        current.go()
        signals.raising = False
    except Interrupted as stop:
        if not current.done:
            incomplete = f"interrupted by {stop}"
    except OSError as error:
        incomplete = f"cannot write the results: {error.strerror}"
    # From here on a signal stops no write half-way: see Signals.
    signals.raising = False
    incomplete = current.finish(incomplete)
    result = analysis.analyse(current.meta, current.runs)
    if incomplete is None:
        source = f"the sweep of {current.meta.sweep.start[:19]} in {folder}"
        notes = [store.keep_baseline(current.meta.machine, result.baseline.to_keep, source),
                 base and store.point_latest(base, folder)]
        for note in filter(None, notes):
            progress.error(note)
    status = report(result, folder, progress, signals)
    progress.result(f"{'stopped' if incomplete else 'done'} in {current.elapsed():.1f} s; "
                    f"results in {shown(folder)}")
    if incomplete:
        progress.error(f"incomplete: {incomplete}")
    if signals.received:
        return 128 + signals.received[0]
    return 1 if incomplete or current.failures or status else 0


class Signals:
    """The signals that end a sweep: SIGINT, SIGTERM and SIGHUP (its terminal
    closed). The first one raises Interrupted wherever the sweep is, while
    `raising`; later ones, and any that comes once the results are being
    written, are only noted, so that no write is left half done. A signal
    ignored from the start (nohup) stays ignored."""

    HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self.received = []
        self.raising = True
        for signum in self.HANDLED:
            if signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, self._handle)

    def _handle(self, signum, _frame):
        self.received.append(signum)
        if self.raising and len(self.received) == 1:
            raise Interrupted(signum)

    def ignore(self):
        for signum in self.HANDLED:
            signal.signal(signum, signal.SIG_IGN)

    def since(self, count):
        """The name of a signal that came after the first count ones, or None."""
        return signal.Signals(self.received[count]).name if len(self.received) > count else None


def main(argv=None):
    signals = Signals()
    progress = Progress()
    closed = sys.stdout is None
    if closed:
        # Started with standard output closed: the tables go nowhere, the
        # results folder holds them, and the exit status says so.
        sys.stdout = open(os.devnull, "w")
        progress.error("standard output is closed: the tables go to the results folder alone")
    # A byte that is not UTF-8 in a path shows as an escape, not a traceback.
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
        progress = Progress(quiet=args.quiet)
        if args.from_dir is not None:
            status = from_folder(args.from_dir, progress, signals)
        elif args.compare is not None:
            status = compare_folders(*args.compare, progress)
        else:
            status = sweep(args, progress, signals)
        return 1 if closed and status == 0 else status
    except Usage as error:
        progress.error(str(error))
        return 2
    except Interrupted as stop:
        progress.error(f"interrupted by {stop}")
        return 128 + stop.signum
    except OutputLost as lost:
        return output_lost(lost, progress)
    finally:
        # Everything is written: a signal from now on, as the interpreter ends
        # and takes its handlers back, must not turn the exit status into it.
        signals.ignore()
