"""The live sweep: the counter's rate and the matrix's placement, a pilot run
of every cell, the rounds, and the cells short of quiet runs again; every
run recorded as it ends. What it runs and when is its own policy; what the
runs say, it asks the analysis.

It takes everything from outside as arguments: the Meta it records into,
a runner (run(argv, cpu) -> measure.Outcome), a clock (seconds, monotonic)
and the CPUs; so a test drives it with canned outcomes and a clock of its
own, without a process.
"""

import itertools
import os

from . import analysis, bounds, busy, machine, measure, schedule, store, units
from .meta_json import Meta, Plan, Sweep
from .runs_csv import REPORT, Kind, Run, RunsFile, report_problem

TIMER_REPETITIONS = 1000
# The rounds are planned to take this share of the budget left after the
# pilot runs; the cells short of quiet runs or with wide intervals run again
# in the rest, for at most REQUEUE_SHARE more time than the sweep took so far.
# The re-runs go where the runs turned out to spread, which no pilot can
# tell: on an Intel Xeon guest (family 6, model 167), the runs of a matrix
# beyond L2 spread by 5 to 50% and those within it by under 1%.
ROUNDS_SHARE = 0.8
REQUEUE_SHARE = 0.4
# A visit to one n of a round whose runs take this long is put off to the
# end of its round where the probe reads busy before it (Session.busy_before).
DEFER_SECONDS = 0.5
# A CPU whose last run lost it to another process (busy.LOST) takes no
# visit of the rounds while another CPU is free, but for every
# SHARED_RETRY-th visit so moved, which tells whether it is still shared.
SHARED_RETRY = 8
# An analysis of the runs so far takes tens of milliseconds: taken anew
# after every second of re-runs, not after each.
AGAIN_LOOK = 1.0
# What meta.json says until the sweep says how it ended: a folder that still
# says so after the sweep's process is gone was not told.
STILL_RUNNING = "still running, or ended without a word (killed, or the machine stopped)"


class Session:
    """A sweep of meta's programs, recording into a folder from open()
    and running from go()."""

    def __init__(self, meta, runner, clock, cpus, progress, tools):
        self.meta = meta
        self.options = meta.sweep.options
        self.runner = runner
        self.clock = clock
        # A busy spell belongs to one CPU (another tenant's work beside it), so
        # the probe reads the CPU its run is about to use.
        self.cpus = cpus
        self.progress = progress
        # The probe, the program that finds where the matrix lies, and the
        # library that moves it.
        self.probe, self.finder = tools.get("probe"), tools.get("placement")
        self.mover = tools.get("shift")
        self.path = {p.label: p.path for p in meta.programs}
        # {label: where --placement moves its matrix}
        self.places = meta.places
        # {kernel label: [labels of the bound programs its runs pair with]}
        self.references = {label: list(paired.values())
                           for label, paired in bounds.pairs(meta.programs).items()}
        self.runs = []
        self.judge = busy.Judge(meta.machine.kept_baseline, meta.load_unit, meta.machine.caches)
        self.last_bench = {}  # {cpu: the last bench run there}
        self.cell_cpus = {}  # {(label, n): the CPU of each of its bench runs so far}
        self.shown_busy = (None, "")  # (when, the busy share) as the progress line last said
        self.failures = 0
        self.deferred = 0  # visits put off to the end of their round
        self.shared_turns = 0  # visits whose turn fell on a CPU shared with another process
        self.moved = 0  # of those, the ones moved to another CPU
        self.hung = {}  # {label: the run that gave no answer within the timeout}
        self.probe_failed = False
        self.done = False  # every run of the sweep has ended
        self.folder = self.file = None
        self.started = clock()

    def open(self, folder):
        """Starts the records in folder: runs.csv, which no other sweep may
        have begun there, and meta.json."""
        self.file = RunsFile(f"{folder}/runs.csv")
        self.folder = folder
        self.write_meta()

    def close(self):
        """Lets go of runs.csv, written or not: for a folder given up."""
        if self.file is not None:
            self.file.close()
            self.file = None

    def write_meta(self):
        if self.folder is not None:
            store.write_meta(self.folder, self.meta)

    def elapsed(self):
        return self.clock() - self.started

    def run(self, kind, label, path, n, r, round_=0, attempt=1, argv=None, cpu=None, env=None):
        """Runs a program, on the given CPU or the next in turn, and records it.
        A program that once gave no answer within the timeout is not run
        again: each of its runs could cost another timeout, which the
        programs beside it would pay for in rounds."""
        seq = len(self.runs) + 1
        if cpu is None:
            cpu = self.cpus[seq % len(self.cpus)]
        hung = self.hung.get(label)
        reading = self.read_probe(cpu, n) if kind in (Kind.BENCH, Kind.PILOT) and not hung else {}
        start = store.utc_now().isoformat()
        if env is None and label in self.places:
            env = moved(self.mover, self.places[label], n)
        if hung:
            outcome = measure.Outcome(f"not run: {hung}")
        else:
            outcome = self.runner.run(argv or [path, str(n), str(r)], cpu, env)
            if outcome.status.startswith(measure.NO_ANSWER) and kind != Kind.MACHINE:
                self.hung[label] = f"{outcome.status} at n={n}"
        status, values = outcome.status, {}
        if status == "ok" and kind != Kind.MACHINE:
            report = measure.parse_report(outcome.out)
            if report is None:
                status = "output is not the five report lines"
            else:
                values = dict(zip(REPORT, report))
                why = report_problem(values)
                if why:
                    status, values = f"a report {why}", {}
        run = Run(seq=seq, start=start, kind=kind, label=label, path=path, n=n, R=r,
                  round=round_, attempt=attempt, status=status, cpu=str(cpu),
                  seconds=round(outcome.seconds, 4),
                  cpu_seconds=outcome.cpu_seconds and round(outcome.cpu_seconds, 4),
                  switches=outcome.switches, readings=reading, **values)
        if not run.ok:
            self.failures += 1
            self.progress.error(f"{label} n={n}: {run.status}")
        if outcome.left:
            self.progress.error(f"{label} n={n} left {outcome.left} process(es) running: killed")
        self.runs.append(run)
        self.judge.add(run)
        if run.kind == Kind.BENCH:
            self.last_bench[str(cpu)] = run
            self.cell_cpus.setdefault((label, n), []).append(run.cpu)
        if self.file is not None:
            self.file.write(run)
        return run, outcome

    def read_probe(self, cpu, n):
        """The probe's readings of the CPU just before a run on it at n: of
        the memory side too, where they judge the run."""
        if self.probe is None:
            return {}
        far = units.on_memory_side(n, self.judge.beyond)
        outcome = self.runner.run([self.probe, "--far"] if far else [self.probe], cpu)
        if outcome.left:
            self.progress.error(f"the probe left {outcome.left} process(es) running: killed")
        values = machine.parse_probe(outcome.out, machine.readings(far))
        if outcome.status != "ok" or values is None:
            if not self.probe_failed:
                self.progress.error(f"the probe failed ({outcome.status}): runs without a "
                                    "reading count as quiet")
            self.probe_failed = True
            return {}
        return values

    def measure_machine(self):
        """The counter's rate, and where the programs put the matrix at each n."""
        if self.probe is None:
            self.progress.error(f"no probe in {self.options.build}: every run counts as quiet, "
                                "and the counter's rate and the bounds are unknown")
        else:
            run, outcome = self.run(Kind.MACHINE, "probe", self.probe, 0, 0,
                                    argv=[self.probe, "--machine"])
            values = machine.parse_probe(outcome.out, machine.COUNTER) if run.ok else None
            if values:
                self.meta.machine.counter_hz = values["hz"]
        if self.finder is not None:
            for n in self.meta.sizes:
                run, _ = self.run(Kind.PLACEMENT, "placement", self.finder, n, 1)
                if run.ok and run.sum in range(64):
                    self.meta.machine.malloc_places[n] = int(run.sum)
                # Where --placement puts it, as found, not as asked.
                for mu in self.options.placement:
                    run, _ = self.run(Kind.PLACEMENT, f"placement@{mu}", self.finder, n, 1,
                                      env=moved(self.mover, mu, n))
                    if run.ok and run.sum in range(64):
                        self.meta.machine.moved_places.setdefault(mu, {})[n] = int(run.sum)
                        if run.sum != mu:
                            self.progress.error(f"--placement {mu}: the matrix at n={n} lies "
                                                f"at {run.sum:g} mod 64, not {mu}")
        self.write_meta()

    def busy_text(self):
        """The busy share of the good bench runs so far, as the final rule
        would judge them now: counted anew at most once a second, since each
        count reads every run."""
        when, text = self.shown_busy
        if when is None or self.clock() - when >= 1.0:
            rule = self.judge.rule
            good = [r for r in self.runs if r.kind == Kind.BENCH and r.ok]
            busy_ = sum(rule.why(r) is not None for r in good)
            text = f"; busy {busy_ / len(good):.0%}" if good else ""
            self.shown_busy = (self.clock(), text)
        return text

    def last_why(self, cpu):
        """Why the last bench run on the CPU was busy, by the rule now (busy.Rule.why);
        None where it was quiet or none ran there yet."""
        last = self.last_bench.get(str(cpu))
        return None if last is None else self.judge.rule.why(last)

    def calm(self, cpu):
        return self.last_why(cpu) is None

    def shared(self, cpu):
        """Whether the last bench run on the CPU lost it to another process."""
        return self.last_why(cpu) == "cpu"

    def visit_cpu(self, visits):
        """The CPU of the next visit of the rounds: the next in turn, but
        another where that one is shared with another process and another
        is not. A process that holds a CPU stretches every run there longer
        than a time slice, for as long as it runs; the probe, a few
        milliseconds long, cannot see it."""
        cpu = self.cpus[(visits + 1) % len(self.cpus)]
        free = [c for c in self.cpus if not self.shared(c)]
        if not self.shared(cpu) or not free:
            return cpu
        self.shared_turns += 1
        if self.shared_turns % SHARED_RETRY == 0:
            return cpu
        self.moved += 1
        return free[0]

    def go(self):
        self.measure_machine()
        for label, path in self.path.items():
            self.run(Kind.TIMER, label, path, 1, TIMER_REPETITIONS)
        reference = self.meta.reference
        if reference:
            for n in self.meta.sizes:
                self.run(Kind.REFERENCE, reference.label, reference.path, n, 1)
        plans, seconds = self.pilot()
        self.rounds(plans, seconds)
        self.again(plans)
        self.done = True

    def pilot(self):
        """One run of every program at every size with R = 1: each cell's R and
        rounds, kept in meta.json, and how long each of its runs will take."""
        hz = self.meta.machine.counter_hz
        cells = [(label, n) for n in self.meta.sizes for label in self.path]
        plans, seconds = {}, {}
        failed = []
        for k, (label, n) in enumerate(cells, 1):
            before = self.clock()
            run, _ = self.run(Kind.PILOT, label, self.path[label], n, 1)
            call = run.med * n * n / hz if run.ok and hz else None
            r = self.options.repetitions or schedule.repetitions(n, call, self.options.warm_passes)
            # No run takes longer than the timeout: a longer one is stopped.
            seconds[label, n] = min(schedule.run_seconds(self.clock() - before, call or 0, r),
                                    self.options.timeout)
            plans[label, n] = Plan(label, n, r, self.options.rounds, call)
            if not run.ok:
                failed.append((label, n))
            self.progress.show(f"pilot: {k}/{len(cells)} runs, {self.elapsed():.0f} s; "
                               f"{label} n={n}")
        # A cell whose pilot failed takes no rounds: its program is at fault
        # there, and each of its runs could cost a whole timeout.
        for key in failed:
            plans[key].rounds = 0
            del seconds[key]
        # The programs at one n run together in a round, so that each kernel's
        # runs have their references' beside them: the rounds are planned
        # by size, at what a visit to it costs.
        left = (self.options.budget - self.elapsed()) * ROUNDS_SHARE
        visits = {}
        for (label, n), s in seconds.items():
            visits[n] = visits.get(n, 0.0) + s
        rounds = schedule.plan_cells(visits, self.options.rounds, left)
        for key in seconds:
            plans[key].rounds = rounds[key[1]]
        self.meta.plans = list(plans.values())
        self.write_meta()
        planned = sum(seconds[k] * plans[k].rounds for k in seconds)
        self.progress.note(f"pilot: {len(cells)} runs in {self.elapsed():.0f} s; the rounds are "
                           f"planned to take {planned:.0f} s")
        return plans, seconds

    def rounds(self, plans, seconds):
        counts = {k: p.rounds for k, p in plans.items() if p.rounds}
        if not counts:
            return
        self.run_rounds(plans, seconds, counts)
        if self.deferred:
            self.progress.note(f"rounds: {self.deferred} costly visits put off to the end of "
                               "their round, the probe busy before them")
        if self.moved:
            self.progress.note(f"rounds: {self.moved} visits moved off a CPU that another "
                               "process shared")

    def run_rounds(self, plans, seconds, counts):
        last = max(counts.values())
        total, done = sum(counts.values()), 0
        pace = schedule.Pace(sum(seconds[k] * counts[k] for k in counts), self.elapsed(),
                             self.options.budget, REQUEUE_SHARE)
        plan = schedule.plan(list(self.path), self.meta.sizes, last, self.options.seed, counts)
        visits = 0
        for round_, in_round in itertools.groupby(plan, key=lambda run: run[0]):
            # The visits of the round: the programs at one n, one after the other.
            todo = [(n, [label for _, _, label in runs])
                    for n, runs in itertools.groupby(in_round, key=lambda run: run[1])]
            put_off = set()
            while todo:
                n, labels = todo.pop(0)
                # The programs at one n of a round run on one CPU, the next
                # visit on the next: each run and the references it is
                # paired with see the same CPU.
                cpu = self.visit_cpu(visits)
                if todo and n not in put_off and self.busy_before(n, labels, seconds, cpu):
                    put_off.add(n)
                    todo.append((n, labels))
                    self.deferred += 1
                    continue
                visits += 1
                for label in labels:
                    if self.elapsed() >= self.options.budget:
                        # The runs took longer than planned: the budget
                        # holds, to within the run that crossed it.
                        self.progress.error(f"the budget of {self.options.budget:g} s is spent: "
                                            f"{total - done} runs of the rounds left out")
                        return
                    self.run(Kind.BENCH, label, self.path[label], n, plans[label, n].R, round_,
                             cpu=cpu)
                    done += 1
                    pace.done(seconds[label, n], self.elapsed())
                    text = (f"{done}/{total} runs, {self.elapsed():.0f} s, about "
                            f"{pace.left:.0f} s left{self.busy_text()}")
                    self.progress.show(f"round {round_}/{last}: {text}; {label} n={n}")
            self.progress.note(f"round {round_}/{last} done: {text}")

    def busy_before(self, n, labels, seconds, cpu):
        """Whether a visit to n should wait for the end of its round: where it
        is costly and the probe of its CPU reads busy now. A busy spell lasts
        seconds, the round's other visits take it past, and every run it
        would have spoilt costs what DEFER_SECONDS of short runs cost."""
        if sum(seconds[label, n] for label in labels) < DEFER_SECONDS:
            return False
        return self.judge.rule.reading_why(self.read_probe(cpu, n), n) is not None

    def again(self, plans):
        """Cells short of quiet runs or with wide intervals again, while the
        time allows, in the order the analysis gives, which is taken anew
        every AGAIN_LOOK seconds: where each run narrows most. A cell that
        failed once is not run again, nor beside another as its reference:
        its program is at fault there, and each of its runs could cost a
        whole timeout."""
        deadline = min(self.options.budget, self.elapsed() * (1 + REQUEUE_SHARE))
        count = 0
        while self.elapsed() < deadline:
            cells = analysis.analyse(self.meta, self.runs).cells
            # The compared programs' cells: a reference runs again beside its
            # kernels, whose runs pair with the reference runs nearest them,
            # quiet or busy; its own estimate bounds nothing.
            short = analysis.short_cells({key: cell for key, cell in cells.items()
                                          if key[0] in self.references},
                                         deadline - self.elapsed())
            if not short:
                break
            looked = self.elapsed()
            for label, n in short:
                if self.elapsed() - looked >= AGAIN_LOOK:
                    break
                # On the CPU that has the fewest of its runs, and its
                # references beside it, for its runs to pair with; but not on
                # one whose last run was busy (another task beside it, or a
                # busy spell there), where there is another, and least of all
                # on one shared with another process.
                free = [c for c in self.cpus if not self.shared(c)] or self.cpus
                calm = [c for c in free if self.calm(c)] or free
                cpu = min(calm, key=lambda c: self.cell_cpus.get((label, n), []).count(str(c)))
                for name in [label] + self.references.get(label, []):
                    if self.elapsed() >= deadline:
                        break
                    if not plans[name, n].rounds or cells[name, n].failed:
                        continue
                    attempt = 1 + len(self.cell_cpus.get((name, n), []))
                    self.run(Kind.BENCH, name, self.path[name], n, plans[name, n].R,
                             attempt=attempt, cpu=cpu)
                    count += 1
                self.progress.show(f"again: {count} runs, {self.elapsed():.0f} s, about "
                                   f"{max(deadline - self.elapsed(), 0):.0f} s left"
                                   f"{self.busy_text()}; {label} n={n}")
        if count:
            self.progress.note(f"again: {count} runs of the cells short of quiet runs or with "
                               f"wide intervals, {self.elapsed():.0f} s")

    def finish(self, incomplete=None):
        """Closes runs.csv and says in meta.json how the sweep ended: complete,
        or why not. Returns why not, or None; where even meta.json cannot be
        written, that it could not."""
        try:
            if self.file is not None:
                self.file.close()
        except OSError as error:
            incomplete = incomplete or f"cannot write runs.csv: {error.strerror}"
        sweep = self.meta.sweep
        sweep.end = None if incomplete else store.utc_now().isoformat()
        sweep.incomplete = incomplete
        try:
            self.write_meta()
        except OSError as error:
            return f"{incomplete or 'complete'}, but cannot write meta.json: {error.strerror}"
        return incomplete


def moved(library, mu, n):
    """The environment that puts a program's n x n matrix mu bytes past a
    64-byte boundary: tools/shift.cc, loaded before the libraries that the
    sweep's own LD_PRELOAD names (a profiler's, say), which stay."""
    theirs = os.environ.get("LD_PRELOAD", "").strip()
    return {"LD_PRELOAD": f"{library}:{theirs}" if theirs else library,
            "SUMBENCH_SHIFT": str(mu), "SUMBENCH_SHIFT_BYTES": str(units.matrix_bytes(n))}


def new_meta(options, programs, reference, facts, probe, commit):
    """The Meta a new sweep starts from: its options, its programs (the
    compared ones and the bounds), the machine's facts as read, and that it
    has not ended yet."""
    return Meta(sweep=Sweep(start=store.utc_now().isoformat(), incomplete=STILL_RUNNING,
                            commit=commit, options=options),
                machine=facts, programs=programs,
                labels=[p.label for p in programs if p.role == "kernel"], sizes=options.sizes,
                reference=reference, probe=probe)
