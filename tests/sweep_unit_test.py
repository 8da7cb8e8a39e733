"""The sweep's statistics, bound models and schedule on synthetic and recorded
run records: pure functions, no build needed.

usage: sweep_unit_test.py
"""

import csv
import dataclasses
import io
import itertools
import json
import math
import multiprocessing
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))

from sumbench_sweep import Usage, analysis, bounds, busy, cli, machine, measure, meta_json  # noqa: E402
from sumbench_sweep import runs_csv  # noqa: E402
from sumbench_sweep import progress, schedule, session, stats, store, summary, sums  # noqa: E402
from sumbench_sweep import marks as marks_  # noqa: E402
from sumbench_sweep.export import EXPORTERS, compare, gbench, plot, runs_plot, summary_csv  # noqa: E402
from sumbench_sweep.export import tables  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def run_record(label="p", n=64, med=1.0, status="ok", kind="bench", round_=1, minimum=None,
               sum_=1.0, probe=None, r=10, seq=0, cpu="", seconds=0.0, cpu_seconds=None):
    return runs_csv.Run(seq=seq, start="", kind=runs_csv.Kind(kind), label=label, path="/p", n=n,
                        R=r, round=round_, attempt=1, status=status, readings=probe or {}, cpu=cpu,
                       seconds=seconds, cpu_seconds=cpu_seconds,
                       **({} if status != "ok" else
                          dict(sum=sum_, moy=med, min=med if minimum is None else minimum,
                               max=med, med=med)))


def rounds(meds, n=64, probe=None):
    return [run_record(med=m, n=n, round_=i + 1, probe=probe) for i, m in enumerate(meds)]


def jitter(value, count, spread=0.004):
    """count values around value, evenly spread over +-spread of it."""
    return [value * (1 + spread * (2 * i / max(count - 1, 1) - 1)) for i in range(count)]


def mixed(*groups):
    """The values of the groups taken in turn, as runs of two modes come in a
    sweep where neither holds for a stretch of it."""
    values = [v for g in groups for v in g]
    return [values[i] for i in random.Random(5).sample(range(len(values)), len(values))]


QUIET = 0.05  # the probe's baseline in the synthetic cells
BUSY = {"load": 0.075}  # a probe reading 50% over it


class Summary(unittest.TestCase):
    """Cells from run records: the estimate, its interval, its modes and each mark."""

    @staticmethod
    def cell(runs, n=64, step=None):
        rule = busy.Rule(busy.Baseline(QUIET, "sweep"), unit="counter")
        return analysis.cells_of(busy.classify(runs, rule), ["p"], [n], step,
                                 machine.timer_costs(runs))["p", n]

    def test_estimates_intervals_modes_and_marks(self):
        timer = [run_record(kind="timer", n=1, med=26.0)]
        # (what, runs, n, estimate, modes as (median, share), marks)
        cases = [
            ("tight and unimodal", rounds(jitter(1.0, 15)), 64, 1.0, [], ""),
            ("one outlier moves nothing", rounds(jitter(1.0, 14) + [2.0]), 64, 1.0, [], ""),
            ("constant values", rounds([1.0] * 15), 64, 1.0, [], ""),
            ("50/50: two modes, the fast one counts",
             rounds(mixed(jitter(1.0, 8), jitter(1.6, 8))), 64, 1.0, [(1.0, 0.5), (1.6, 0.5)], ""),
            ("two constant groups", rounds(mixed([1.0] * 8, [1.6] * 8)), 64, 1.0,
             [(1.0, 0.5), (1.6, 0.5)], ""),
            ("90/10: two modes", rounds(mixed(jitter(1.0, 18), jitter(1.6, 2))), 64, 1.0,
             [(1.0, 0.9), (1.6, 0.1)], ""),
            ("4/4: too few runs to tell modes from noise", rounds([1.0] * 4 + [1.6] * 4), 64, 1.3,
             [], "~"),
            ("10/90: the fast mode is too small for an interval",
             rounds(mixed(jitter(1.0, 2), jitter(1.6, 18))), 64, 1.6, [(1.0, 0.1), (1.6, 0.9)], ""),
            # Regimes: the modes in the order they came, each over a stretch.
            ("1.0, then 1.6: regimes", rounds(jitter(1.0, 8) + jitter(1.6, 8)), 64, 1.0,
             [(1.0, 0.5), (1.6, 0.5)], "t"),
            ("1.6, then 1.0: the fast one still counts, said second",
             rounds(jitter(1.6, 7) + jitter(1.0, 9)), 64, 1.0, [(1.6, 0.44), (1.0, 0.56)], "t"),
            ("one stray in either stretch is still two regimes",
             rounds(jitter(1.0, 9) + [1.6] + [1.0] + jitter(1.6, 9)), 64, 1.0,
             [(1.0, 0.5), (1.6, 0.5)], "t"),
            ("a slow spell amid the runs is no regime",
             rounds(jitter(1.0, 6) + jitter(1.6, 4) + jitter(1.0, 6)), 64, 1.0,
             [(1.0, 0.75), (1.6, 0.25)], ""),
            ("a wide unimodal cell", rounds(jitter(1.0, 15, 0.2)), 64, 1.0, [], "~"),
            ("five runs: no interval, so wide by default", rounds(jitter(1.0, 5)), 64, 1.0, [],
             "b~"),
            ("exactly six quiet runs make the estimate alone",
             rounds(jitter(1.0, 6)) + rounds(jitter(1.5, 6), probe=BUSY), 64, 1.0, [], ""),
            ("five quiet runs: all count, and it says so",
             rounds(jitter(1.0, 5)) + rounds(jitter(1.5, 7), probe=BUSY), 64, 1.5,
             [(1.0, 0.42), (1.5, 0.58)], "bt"),
            ("all busy: said, and all runs count", rounds(jitter(1.5, 15), probe=BUSY), 64, 1.5,
             [], "b"),
            ("half busy: the quiet half counts",
             rounds(jitter(1.0, 8)) + rounds(jitter(1.5, 7), probe=BUSY), 64, 1.0, [], ""),
            ("a failed round", rounds(jitter(1.0, 8)) + [run_record(status="exit status 3: x")],
             64, 1.0, [], "*"),
            ("timed calls still settling: their median 10% over their fastest",
             [run_record(med=1.0, minimum=0.9, round_=k, r=5) for k in range(8)], 64, 1.0, [],
             "s"),
            ("settled: 5% over",
             [run_record(med=1.0, minimum=0.95, round_=k, r=5) for k in range(8)], 64, 1.0, [],
             ""),
            ("after ten untimed passes, the fastest of 2000 calls far below is the timer's tail",
             [run_record(med=1.0, minimum=0.8, round_=k, r=2000) for k in range(8)], 64, 1.0, [],
             ""),
            ("one timed call says nothing of settling",
             [run_record(med=1.0, minimum=0.5, round_=k, r=1) for k in range(8)], 64, 1.0, [], ""),
            # 26 cycles per call against 1.0 x 23^2 = 529 cycles: 4.9%, just under.
            ("timer cost just under 5%", timer + rounds([1.0] * 8, 23), 23, 1.0, [], ""),
            # 26 against 1.0 x 22^2 = 484 cycles: 5.4%, just over.
            ("timer cost just over 5%", timer + rounds([1.0] * 8, 22), 22, 1.0, [], "!"),
        ]
        for what, runs, n, estimate, modes, expected_marks in cases:
            with self.subTest(what):
                cell = self.cell(runs, n)
                self.assertAlmostEqual(cell.estimate, estimate, delta=0.01 * estimate)
                self.assertEqual([(round(m.median, 2), round(m.share, 2)) for m in cell.modes],
                                 modes)
                self.assertEqual(marks_.text(cell), expected_marks)
                if cell.lower is not None:
                    self.assertLessEqual(cell.lower, cell.estimate)
                    self.assertLessEqual(cell.estimate, cell.upper)

    def test_a_run_is_busy_when_it_lost_its_cpu_or_a_probe_read_busy(self):
        # The probe of the memory side judges the runs whose matrix is over
        # 64 KiB: from n = 129.
        rule = busy.Rule(busy.Baseline(0.05, "sweep"), far=0.4, unit="counter",
                         far_beyond=64 * 1024)
        # (what, run, why)
        cases = [
            ("quiet", run_record(probe={"load": 0.05, "load_far": 0.4}, seconds=1.0,
                                 cpu_seconds=0.99), None),
            ("half its time on another task", run_record(seconds=1.0, cpu_seconds=0.5), "cpu"),
            ("a quarter, no more", run_record(seconds=1.0, cpu_seconds=0.745), None),
            ("a short run's start-up is no lost CPU", run_record(seconds=0.008, cpu_seconds=0.004),
             None),
            ("the load probe 11% over", run_record(probe={"load": 0.0555}), "load"),
            ("the memory side 21% over", run_record(probe={"load": 0.05, "load_far": 0.484},
                                                     n=129), "far"),
            ("the same, a matrix within L2", run_record(probe={"load": 0.05, "load_far": 0.484},
                                                        n=128), None),
            ("a lost CPU says more than the probes",
             run_record(probe={"load": 0.09}, seconds=1.0, cpu_seconds=0.5), "cpu"),
            ("no rusage recorded", run_record(seconds=1.0), None),
        ]
        for what, run, why in cases:
            with self.subTest(what):
                self.assertEqual(rule.why(run), why)
        # In core cycles, the load probe's counter cycles times the clock
        # ratio read beside it, but only where its two clock chains agree.
        core = busy.Rule(busy.Baseline(0.05, "sweep"))
        cases = [("the clock read at 1.25 by both chains",
                  {"load": 0.045, "ratio": 1.25, "ratio_imul": 1.26}, "load"),
                 ("the chains disagree: a probe so disturbed is no quiet one",
                  {"load": 0.044, "ratio": 1.25, "ratio_imul": 1.5}, "clock"),
                 ("no multiply chain", {"load": 0.044, "ratio": 1.25}, None),
                 ("a multiply chain without the add chain", {"load": 0.044, "ratio_imul": 1.25},
                  None)]
        for what, readings, why in cases:
            with self.subTest(what):
                self.assertEqual(core.why(run_record(probe=readings)), why)

    def test_runs_that_lost_their_cpu_never_make_the_estimate(self):
        # A CPU shared with a spinning process: its runs take twice as long
        # and cost twice as much; the quiet ones are too few for an interval.
        held = [run_record(med=1.0, cpu="0", seconds=1.0, cpu_seconds=1.0) for _ in range(4)]
        lost = [run_record(med=2.0, cpu="1", seconds=2.0, cpu_seconds=1.0) for _ in range(8)]
        cell = self.cell(held + lost)
        self.assertEqual((cell.quiet_runs, cell.busy, cell.busy_why), (4, 8, {"cpu": 8}))
        self.assertEqual(cell.estimate, 1.0)
        self.assertIn("b", marks_.text(cell))

    def test_a_cell_whose_cpus_differ_says_so(self):
        def on(cpu, values):
            return [run_record(med=v, cpu=cpu) for v in values]

        cases = [("CPU 1 twice as slow", on("0", jitter(1.0, 8)) + on("1", jitter(2.0, 8)),
                  ("1", "0", 2.0)),
                 ("the CPUs alike", on("0", jitter(1.0, 8)) + on("1", jitter(1.0, 8, 0.01)), None),
                 ("one run on CPU 1 says nothing", on("0", jitter(1.0, 8)) + on("1", [2.0]), None)]
        for what, runs, cpus in cases:
            with self.subTest(what):
                cell = self.cell(runs)
                self.assertEqual(cell.cpus and (*cell.cpus[:2], round(cell.cpus[2], 2)), cpus)
                self.assertEqual("p" in marks_.text(cell), cpus is not None)

    def test_busy_and_quiet_runs_are_counted(self):
        cell = self.cell(rounds(jitter(1.0, 8)) + rounds(jitter(1.5, 7), probe=BUSY))
        self.assertEqual((cell.runs, cell.busy, cell.quiet_runs), (15, 7, 8))
        self.assertAlmostEqual(cell.busy_excess, 0.5)

    def test_the_quiet_baseline_takes_a_kept_one_only_where_it_can_be_true(self):
        quiet, slow = [0.05] * 10, [0.07] * 10
        cases = [
            # readings, kept: value, source, what later sweeps start from
            (quiet + slow, None, 0.05, "sweep", 0.05),
            (quiet + slow, 0.06, 0.05, "sweep", 0.05),
            # Busy most of the time: the kept one, which a run or two read quiet against.
            ([0.052] + slow, 0.05, 0.05, "kept", 0.05),
            ([0.048] + quiet, 0.047, 0.047, "kept", 0.05),
            # Another machine's, or one odd reading: no run reads quiet against it.
            (quiet + slow, 0.002, 0.05, "not taken", 0.05),
            ([], 0.05, None, "sweep", None),
        ]
        for readings, kept, value, source, to_keep in cases:
            with self.subTest(readings=readings, kept=kept):
                found = busy.baseline(readings, kept)
                self.assertAlmostEqual(found.value or 0, value or 0)
                self.assertEqual(found.source, source)
                self.assertAlmostEqual(found.to_keep or 0, to_keep or 0)

    def test_the_live_rule_is_the_final_one_at_every_run_of_every_recorded_sweep(self):
        for case in Exporters.cases:
            with self.subTest(case):
                meta, runs, _ = store.load(os.path.join(SWEEPS, case))
                args = (meta.machine.kept_baseline, meta.load_unit, meta.machine.caches)
                judge = busy.Judge(*args)
                for k, run in enumerate(runs, 1):
                    judge.add(run)
                    if k % 37 == 0 or k == len(runs):
                        self.assertEqual(judge.rule, busy.rule(runs[:k], *args))
                self.assertEqual(judge.rule, analysis.analyse(meta, runs).rule)

    def test_a_kept_baseline_far_too_low_leaves_a_quiet_sweeps_runs_quiet(self):
        meta, runs, _ = store.load(os.path.join(SWEEPS, "xeon-rows-vec-2"))
        own = analysis.analyse(meta, runs)
        meta.machine.kept_baseline = own.rule.quiet_load / 25
        poisoned = analysis.analyse(meta, runs)
        self.assertEqual(poisoned.baseline.source, "not taken")
        self.assertEqual(tables.busy_lines(poisoned)[0], tables.busy_lines(own)[0])
        self.assertIn("3 of 56", tables.busy_lines(own)[0])
        self.assertEqual(poisoned.baseline.to_keep, own.rule.quiet_load)

    def test_a_call_of_fewer_than_70_counter_steps_is_resolution_limited(self):
        # 0.3 x 16^2 = 77 counter cycles: three steps of 26.
        cell = self.cell(rounds([0.3] * 8, 16), 16, step=26)
        self.assertIn("r", marks_.text(cell))
        self.assertAlmostEqual(cell.step_share, 26 / 76.8)
        self.assertNotIn("r", marks_.text(self.cell(rounds([0.3] * 8, 128), 128, step=26)))

    def test_two_groups_are_two_modes_from_a_gap_of_3_percent_of_the_lower(self):
        # The gap is measured against the lower group's median: 0.0305 is
        # over 3% of 1.0, and under 3% of 1.0305.
        for high, modes in [(1.0305, 2), (1.0295, 1)]:
            with self.subTest(high=high):
                cell = self.cell(rounds(mixed([1.0] * 8, [high] * 8)))
                self.assertEqual(len(cell.modes) or 1, modes)

    def test_values_one_step_apart_are_not_two_modes(self):
        step = 26 / (16 * 16)
        cell = self.cell(rounds([0.3] * 8 + [0.3 + step] * 8, 16), 16, step=26)
        self.assertEqual(cell.modes, [])

    def test_every_round_failed(self):
        cell = self.cell([run_record(status="no answer within 1 s")] * 3)
        self.assertIsNone(cell.estimate)
        self.assertEqual((cell.runs, cell.failed, marks_.text(cell)), (3, 3, "*"))

    def test_relative_error_against_the_reference(self):
        def error(bench_sum, reference):
            runs = [run_record(sum_=bench_sum)]
            if reference is not None:
                runs.append(run_record(kind="reference", label="ref", sum_=reference))
            return sums.relative_errors(runs, ["p"], [64])["p", 64]

        self.assertAlmostEqual(error(1.5, 2.0), 0.25)
        self.assertIsNone(error(1.5, None), "no reference sum")
        self.assertEqual(error(0.0, 0.0), 0.0, "zero reference, equal sum")
        self.assertIsNone(error(1.0, 0.0), "zero reference, no ratio")


def recorded_readings(sweep):
    """The Intel machine's probe readings before the runs of one recorded sweep."""
    with open(os.path.join(FIXTURES, "intel-xeon-f6-m167", "probe_readings.csv")) as f:
        rows = csv.DictReader(line for line in f if not line.startswith("#"))
        return [run_record(probe={"load": float(r["load"]), "add": float(r["add"])})
                for r in rows if r["sweep"] == sweep]


class Parameters(unittest.TestCase):
    """The machine as the bounds take it, from every run's probe."""

    def test_a_slow_start_moves_no_parameter(self):
        # The start-up probes of the two sweeps read the add chain at 2.983 and
        # 1.446; the readings over their runs agree.
        cold, warm = recorded_readings("cold-start"), recorded_readings("warm")
        add = [machine.parameters(busy.classify(runs, busy.rule(runs, unit="counter")))["add"]
               for runs in (cold, warm)]
        self.assertLess(abs(add[0] / add[1] - 1), 0.03, add)
        self.assertLess(abs(add[0] / 1.446 - 1), 0.03, add)

    def test_busy_runs_do_not_slow_the_machine(self):
        quiet = {"load": 0.05, "scalar_load_add": 0.37}
        busy_ = {"load": 0.09, "scalar_load_add": 0.6}
        runs = rounds([1.0] * 10, probe=quiet) + rounds([1.0] * 19, probe=busy_)
        rule = busy.Rule(busy.Baseline(0.05, "sweep"), unit="counter")
        self.assertEqual(machine.parameters(busy.classify(runs, rule)), quiet)
        self.assertEqual(machine.parameters(busy.classify(runs[10:], rule)), busy_,
                         "no quiet run: all count")

    def test_the_clock_ratio_is_unknown_where_its_two_chains_disagree(self):
        cases = [({"ratio": 1.33, "ratio_imul": 1.38}, 1.33),
                 ({"ratio": 1.33, "ratio_imul": 1.50}, None),
                 ({"ratio": 5.75, "ratio_imul": 1.38}, None),  # a chain folded at rename
                 ({"ratio": 1.33}, None)]
        for values, ratio in cases:
            with self.subTest(values):
                self.assertEqual(busy.core_ratio(values), ratio)


PARAMETERS = dict(add=3.0, vector_step=3.0, scalar_load_add=0.5, load=0.0625)
CACHES = [["L1", 32 << 10], ["L2", 1 << 20], ["L3", 32 << 20]]


def model(n, placement=0, measured=None, timer=0.0, **changes):
    return bounds.Machine(dict(PARAMETERS, **changes), CACHES, {n: placement}, measured or {},
                          {"p": timer})


class Bounds(unittest.TestCase):
    """Each order's bound from its chains, its additions and its bytes."""

    def test_each_order_against_its_formula(self):
        # (order, n, machine, bound, limit)
        cases = [
            ("row_order", 64, model(64), 3.0, "chain"),
            ("row_order", 64, model(64, scalar_load_add=5.0), 5.0, "adds"),
            ("row_order", 4096, model(4096, measured={"bytes": 10.0}), 10.0, "bytes"),
            ("row_order", 4096, model(4096, measured={"bytes": 1.0, "floats": 4.0}), 4.0,
             "floats"),
            ("row_order", 4096, model(4096, measured={"walk": 9.0}), 3.0, "chain"),  # not its loads
            # Its chain fed in time binds beyond L2 (1 MiB here) alone: within
            # it, the reference runs at the chain, which "chain" names.
            ("row_order", 4096, model(4096, measured={"fed": 5.0, "floats": 4.0}), 5.0, "fed"),
            ("row_order", 513, model(513, measured={"fed": 3.1}), 3.1, "fed"),
            ("row_order", 512, model(512, measured={"fed": 3.1}), 3.0, "chain"),
            ("rows6_order", 4096, model(4096, measured={"fed": 5.0, "floats": 1.4}), 1.4, "floats"),
            ("row_order", 64, model(64, timer=4096.0), 4.0, "chain"),  # a call's fixed cost
            ("column_order", 64, model(64), 3.0, "chain"),  # 16 KiB, in L1
            ("column_order", 90, model(90, scalar_load_add=5.0), 5.0, "adds"),
            ("column_order", 1024, model(1024, measured={"walk": 20.0, "floats": 0.5}), 20.0,
             "walk"),
            # Six chains of 64 * 10, S of 64 * 4, then the fold of 6.
            ("rows6_order", 64, model(64, scalar_load_add=0.1), (640 + 6) * 3.0 / 4096, "chain"),
            ("rows6_order", 64, model(64), 0.5, "adds"),
            ("rows6_order", 7, model(7, scalar_load_add=0.1), (7 + 6) * 3.0 / 49, "chain"),
            ("rows6_order", 4096, model(4096, measured={"bytes": 0.4, "floats": 1.4}), 1.4,
             "floats"),
            # On a 32-byte boundary every row of 64 is four steps: A and B each
            # a chain of 256 adds, then A + B and the three levels of H.
            ("vector_order", 64, model(64), (256 + 4) * 3.0 / 4096, "chain"),
            # 16 bytes off: every row peels 4 into S, takes 3 steps and a
            # remainder of 12, which folds S in (4 adds of S's chain) and adds
            # 4 more: 12 adds a row.
            ("vector_order", 64, model(64, 16), 64 * 12 * 3.0 / 4096, "chain"),
            # Rows of 80 bytes alternate between 0 and 16 bytes off: the first
            # a step and 4 into S, the next a peel of 4 and a step.
            ("vector_order", 20, model(20), 20 * 4 * 3.0 / 400, "chain"),
            # On a boundary, rows of 24, 40 and 48: a remainder of exactly 8
            # is the fold alone, 4 adds of S's chain, with none after it; of
            # 0, nothing on S.
            ("vector_order", 24, model(24), 24 * 4 * 3.0 / 576, "chain"),
            ("vector_order", 40, model(40), 40 * 4 * 3.0 / 1600, "chain"),
            ("vector_order", 40, model(40, vector_step=7.0), (40 * 2 * 7.0 + 4 * 3.0) / 1600,
             "chain"),
            ("vector_order", 48, model(48), (48 * 3 + 4) * 3.0 / 2304, "chain"),
            # Rows of 100 bytes: misalignments 0, 4, ..., 28 in turn, each row
            # its own peel and remainder: 25 = q + 16 + k.
            ("vector_order", 25, model(25), sum(
                (q + (4 + k - 8 if k >= 8 else k)) * 3.0
                for mu in [(4 * r * 25) % 32 for r in range(25)]
                for q in [0 if mu == 0 else (32 - mu) // 4] for k in [(25 - q) % 16]) / 625,
             "chain"),
            ("vector_order", 64, model(64, 2), 3.0, "chain"),  # unaligned: all in S
            ("vector_order", 8, model(8), 3.0, "chain"),  # rows under 16: all in S
            # 512 vector adds at 8 x load, against A and B's 256 at 0.1.
            ("vector_order", 64, model(64, vector_step=0.1, load=0.25), 512 * 2.0 / 4096, "adds"),
            ("vector_order", 4096, model(4096, measured={"bytes": 0.4, "floats": 1.4}), 0.4,
             "bytes"),
        ]
        for order, n, machine_, expected, limit in cases:
            with self.subTest(f"{order} n={n} {limit}"):
                got, why = bounds.of(order, n, "p", machine_)
                self.assertAlmostEqual(got, expected)
                self.assertEqual(why, limit)

    def test_no_bound_where_the_machine_would_mislead_or_is_unknown(self):
        cases = [("column_order", model(128), "beyond L1, without the column walk"),  # 64 KiB
                 ("double_order", model(128), "no bound model"),
                 ("row_order", bounds.Machine({}, CACHES, {}, {}, {}), "did not read add"),
                 ("vector_order", bounds.Machine(PARAMETERS, CACHES, {}, {}, {}), "placement")]
        for order, machine_, why in cases:
            with self.subTest(order):
                got, reason = bounds.of(order, 128, "p", machine_)
                self.assertIsNone(got)
                self.assertIn(why, reason)

    def test_a_chain_costs_the_machines_add_at_the_clock_read_last_before_the_runs(self):
        # The machine's add: 2.0 core cycles. (the cell's median readings,
        # the machine's add, the chain's bound per element)
        cases = [
            # the probe's chain read 6% slow, at the clock it read before and after
            (dict(add=1.06 * 2.0 / 1.25, ratio=1.25, ratio_end=1.25), 2.0, 2.0 / 1.25),
            # the clock stepped up while the probe ran: the later reading holds
            (dict(add=2.0 / 1.25, ratio=1.25, ratio_end=1.5), 2.0, 2.0 / 1.5),
            # a sweep whose probe read the clock once, or no add of the machine
            (dict(add=1.7, ratio=1.25), 2.0, 1.7),
            (dict(add=1.7, ratio=1.25, ratio_end=1.25), None, 1.7),
        ]
        for readings, core, chain in cases:
            with self.subTest(readings=readings, core=core):
                cells = {("p", 64): summary.Cell("p", 64, estimate=chain, readings=readings,
                                                 used=[run_record(med=chain)])}
                m = dataclasses.replace(model(64), add_core=core)
                analysis.set_bounds(cells, {"p": ("row_order", {64: 0})}, {}, m)
                self.assertAlmostEqual(cells["p", 64].bound, chain)
                self.assertEqual(cells["p", 64].limit, "chain")

    def test_no_limit_is_named_where_the_kernel_is_far_from_every_bound(self):
        for estimate, limit in [(3.0, "chain"), (3.7, "chain"), (3.8, "none")]:
            cells = {("p", 64): summary.Cell("p", 64, estimate=estimate,
                                             used=[run_record(med=estimate)])}
            analysis.set_bounds(cells, {"p": ("row_order", {64: 0})}, {}, model(64))
            self.assertEqual(cells["p", 64].limit, limit, estimate)

    def test_the_models_hold_the_cells_of_two_machines(self):
        """A bound is never much below a measured cell, and never far above it
        where the model says a limit binds, on the figures of two machines."""
        # Intel Xeon family 6 model 167: the readings are medians over the runs
        # of a default sweep on that machine; the estimates and the fixed costs
        # are the recorded warm sweep's, at n < 192, where its matrix starts 32
        # bytes past a 64-byte boundary (beyond, the vector build of the time
        # ran well short of its order's bound).
        intel = dict(add=1.455, vector_step=1.474, scalar_load_add=0.3741, load=0.05054)
        intel_timer = {"row_order": 40, "column_order": 40, "rows6_order": 60, "vector_order": 44}
        # AMD EPYC family 25 model 17, the README's sweep: its start-up probe
        # read the parameters; its vector step is its 256-bit add latency. It
        amd = dict(add=2.274, vector_step=2.257, scalar_load_add=0.439,
                   load=0.409 / 8)
        amd_timer = dict.fromkeys(intel_timer, 26)
        # (machine, its fixed costs, order, n, the matrix's address mod 64, estimate)
        cells = [
            (intel, intel_timer, "row_order", 64, 32, 1.460),
            (intel, intel_timer, "row_order", 192, 16, 1.449),
            (intel, intel_timer, "row_order", 256, 16, 1.448),
            (intel, intel_timer, "column_order", 48, 32, 1.470),
            (intel, intel_timer, "rows6_order", 64, 32, 0.377),
            (intel, intel_timer, "rows6_order", 192, 16, 0.386),
            (intel, intel_timer, "rows6_order", 256, 16, 0.394),
            (intel, intel_timer, "vector_order", 64, 32, 0.110),
            (amd, amd_timer, "row_order", 64, 32, 2.311),
            (amd, amd_timer, "row_order", 256, 16, 2.318),
            (amd, amd_timer, "column_order", 48, 32, 2.257),
            (amd, amd_timer, "rows6_order", 128, 32, 0.451),
            (amd, amd_timer, "vector_order", 64, 32, 0.140),
            (amd, amd_timer, "vector_order", 128, 32, 0.146),
        ]
        for parameters, timer, order, n, placement, estimate in cells:
            with self.subTest(f"{order} n={n} at {estimate}"):
                m = bounds.Machine(parameters, CACHES, {n: placement}, {}, {"p": timer[order]})
                bound, limit = bounds.of(order, n, "p", m)
                self.assertIn(limit, ("chain", "adds"))
                self.assertGreaterEqual(bound / estimate, bounds.NO_LIMIT)
                self.assertLessEqual(bound / estimate, 1.10)

    def test_each_model_runs_on_exactly_the_readings_it_declares(self):
        class Reads(dict):
            """The readings, and which of them a model read."""

            def __init__(self, names):
                super().__init__((name, 1.0) for name in names)
                self.read = set()

            def __getitem__(self, name):
                self.read.add(name)
                return super().__getitem__(name)

        for order in bounds.MODELS:
            with self.subTest(order):
                declared = set(bounds.needs(order))
                readings = Reads(declared)  # a reading it did not declare: KeyError
                sizes = (16, 64, 100, 1024)
                m = bounds.Machine(readings, [["L1", 49152], ["L2", 2097152]],
                                   dict.fromkeys(sizes, 16),
                                   {"bytes": 0.1, "floats": 0.2, "walk": 3.0}, {})
                for n in sizes:
                    self.assertIsNotNone(bounds.of(order, n, "p", m)[0], n)
                self.assertEqual(readings.read, declared, "a reading declared and never read")


class Pairing(unittest.TestCase):
    """Each run of a kernel against the references run closest to it."""

    @staticmethod
    def efficiency(kernel, references, order="row_order", n=4096):
        """The kernel cell's bound, efficiency, its interval and limit, for
        kernel and references [(seq, cpu, med)]: the reference a scalar
        stream, labelled s."""
        def runs(label, items):
            return [run_record(label=label, n=n, med=med, seq=seq, cpu=cpu)
                    for seq, cpu, med in items]

        cells = {("p", n): summary.Cell("p", n, used=runs("p", kernel))}
        found = {("p", n): {"scalar_stream_order": runs("s", references)}}
        analysis.set_bounds(cells, {"p": (order, {n: 0})}, found, model(n, add=1.0))
        c = cells["p", n]
        return c.bound, c.efficiency, c.efficiency_lower, c.efficiency_upper, c.limit

    def test_a_kernel_pairs_with_the_bound_programs_of_its_order_at_its_place(self):
        def program(label, order, place=None, role="kernel"):
            return meta_json.Program(label, "/p", order=order, role=role, place=place)
        programs = [program("rows@0", "row_order", 0), program("rows@16", "row_order", 16),
                    program("column", "column_order")]
        programs += [program(f"{o}@{mu}", f"{o}_order", mu, "bound")
                     for o in ("stream", "scalar_stream", "column_walk") for mu in (0, 16)]
        programs += [program("walk", "column_walk_order", role="bound")]
        self.assertEqual(bounds.pairs(programs), {
            "rows@0": {"stream_order": "stream@0", "scalar_stream_order": "scalar_stream@0"},
            "rows@16": {"stream_order": "stream@16", "scalar_stream_order": "scalar_stream@16"},
            "column": {"column_walk_order": "walk"}})

    def test_each_run_meets_the_reference_that_ran_closest_to_it(self):
        # A neighbour doubles both costs from seq 10 on: the pairs keep 0.9.
        kernel = [(k, "0", 2.0 if k < 15 else 4.0) for k in range(0, 30, 3)]
        paired = [(k + 1, "0", 1.8 if k < 15 else 3.6) for k in range(0, 30, 3)]
        bound, eff, low, high, limit = self.efficiency(kernel, paired, "rows6_order")
        self.assertAlmostEqual(eff, 0.9)
        self.assertAlmostEqual((low, high), (0.9, 0.9))
        self.assertEqual(limit, "floats")
        self.assertAlmostEqual(bound, 2.7)

    def test_the_nearest_in_time_and_then_on_the_same_cpu(self):
        ref = [(1, "1", 1.0), (5, "0", 1.5), (7, "1", 2.0), (9, "0", 3.0)]
        for seq, cpu, paired in [(6, "0", 1.5), (6, "1", 2.0), (8, "0", 3.0), (8, "1", 2.0),
                                 (2, "0", 1.0), (30, "1", 3.0)]:
            with self.subTest(seq=seq, cpu=cpu):
                self.assertEqual(analysis.nearest(run_record(seq=seq, cpu=cpu),
                                                  [run_record(seq=s, cpu=c, med=m)
                                                   for s, c, m in ref]).med, paired)

    def test_a_chain_bound_order_takes_its_chain_where_its_loads_are_cheaper(self):
        # The row order's chain of one add per element, 1.0 each, against a
        # scalar stream of 0.7: the chain binds, at 1.0 / 1.1 for every run.
        kernel = [(k, "0", 1.1) for k in range(8)]
        bound, eff, low, high, limit = self.efficiency(kernel, [(k, "0", 0.7) for k in range(8)])
        self.assertEqual(limit, "chain")
        self.assertAlmostEqual(eff, 1 / 1.1)

    def test_the_interval_comes_from_the_ratios_of_the_pairs(self):
        kernel = [(3 * k, "0", 1.0) for k in range(15)]
        paired = [(3 * k + 1, "0", r) for k, r in enumerate(jitter(0.95, 15, 0.1))]
        _, eff, low, high, limit = self.efficiency(kernel, paired, "rows6_order")
        self.assertAlmostEqual(eff, 0.95)
        self.assertEqual((round(low, 4), round(high, 4)),
                         tuple(round(x, 4) for x in stats.median_interval(
                             jitter(0.95, 15, 0.1))))
        self.assertEqual(limit, "floats")

    def test_no_reference_leaves_the_models_alone(self):
        kernel = [(k, "0", 0.55) for k in range(8)]
        _, eff, _, _, limit = self.efficiency(kernel, [], "rows6_order")
        self.assertEqual(limit, "adds")  # 0.5 per add from L1, beside a chain of a sixth
        self.assertAlmostEqual(eff, 0.5 / 0.55)


class Interval(unittest.TestCase):
    def test_order_statistics_of_the_median(self):
        self.assertIsNone(stats.median_interval([1, 2, 3, 4, 5]), "5 runs give at most 94%")
        self.assertEqual(stats.median_interval(list(range(1, 7))), (1, 6))
        self.assertEqual(stats.median_interval(list(range(1, 16))), (4, 12))

    def test_covers_the_median_95_percent_of_the_time(self):
        rng = random.Random(7)
        draws, covered = 4000, 0
        for _ in range(draws):
            values = [rng.lognormvariate(0, 0.3) for _ in range(15)]  # median 1
            low, high = stats.median_interval(values)
            covered += low <= 1 <= high
        # For 15 values the interval's exact coverage is 96.5%.
        self.assertGreater(covered / draws, 0.95)
        self.assertLess(covered / draws, 0.98)


class Schedule(unittest.TestCase):
    labels, sizes = ["a", "b", "c", "d", "e"], [16, 64, 256]

    def test_every_round_runs_every_cell_once_with_balanced_places(self):
        plan = list(schedule.plan(self.labels, self.sizes, 15, seed=3))
        self.assertEqual(len(plan), 15 * 5 * 3)
        for round_ in range(1, 16):
            cells = [(n, label) for r, n, label in plan if r == round_]
            self.assertEqual(sorted(cells), sorted((n, l) for n in self.sizes for l in self.labels))
        self.assertEqual([r for r, _, _ in plan], sorted(r for r, _, _ in plan), "rounds outermost")
        # Where each program stands among the programs at one n: 3 times in each place.
        for n in self.sizes:
            places = {}
            for round_ in range(1, 16):
                order = [label for r, m, label in plan if r == round_ and m == n]
                for place, label in enumerate(order):
                    places[label, place] = places.get((label, place), 0) + 1
            self.assertEqual(set(places.values()), {3}, places)

    def test_a_cell_of_few_rounds_runs_in_rounds_spread_over_the_sweep(self):
        cell_rounds = {(label, n): 15 for label in self.labels for n in self.sizes}
        cell_rounds["c", 256] = 6
        plan = list(schedule.plan(self.labels, self.sizes, 15, seed=3, cell_rounds=cell_rounds))
        self.assertEqual(len(plan), 15 * 5 * 3 - 9)
        self.assertEqual([r for r, n, label in plan if (label, n) == ("c", 256)],
                         [3, 5, 8, 10, 13, 15])

    def test_a_plan_of_any_length_is_made_as_it_runs(self):
        endless = schedule.plan(self.labels, self.sizes, 10 ** 9, seed=3)
        self.assertEqual(list(itertools.islice(endless, 15)),
                         list(schedule.plan(self.labels, self.sizes, 1, seed=3)))

    def test_repetitions_let_the_matrix_settle_and_time_enough_elements(self):
        # (n, seconds a call takes, R): the timed calls sum 4M elements or more,
        # the untimed ones make 10 passes, or 0.25 s of calls but 2 at least.
        cases = [(16, 1e-7, 2000),  # 4M elements would take 15625 calls: at most 2000
                 (64, 2e-6, 977),
                 (512, 2e-4, 16),
                 (1024, 8e-3, 10),  # ten passes take 0.08 s
                 (2048, 0.035, 7),  # ten would take 0.35 s
                 (4096, 0.019, 10),
                 (4096, 0.15, 2),  # 0.25 s is one call and a half: two
                 (4096, None, 10)]  # no pilot: ten passes
        for n, call, r in cases:
            with self.subTest(n=n, call=call):
                self.assertEqual(schedule.repetitions(n, call), r)
        self.assertEqual(schedule.repetitions(1024, 8e-3, warm_passes=20), 20)

    def test_the_rounds_go_to_the_cheapest_runs_first_within_the_budget(self):
        # 15 rounds of the four take 15 x 5.51 = 82.65 s. Below that, a cell's
        # rounds go as its run's seconds^(-2/3), from 6 to 15.
        seconds = {"short": 0.01, "mid": 0.5, "long": 2.0, "longer": 3.0}
        # (budget, rounds asked, rounds of each cell)
        cases = [(100, 15, dict(short=15, mid=15, long=15, longer=15)),
                 (60, 15, dict(short=15, mid=15, long=12, longer=9)),  # 58.65 s
                 (40, 15, dict(short=15, mid=15, long=7, longer=6)),  # 39.65 s
                 (10, 15, dict(short=6, mid=6, long=6, longer=6)),  # no fewer than 6
                 (10, 4, dict(short=4, mid=4, long=4, longer=4)),  # nor more than asked
                 (34, 40, dict(short=40, mid=7, long=6, longer=6))]  # 33.9 s
        for budget, rounds, expected in cases:
            with self.subTest(budget=budget, rounds=rounds):
                self.assertEqual(schedule.plan_cells(seconds, rounds, budget), expected)
        self.assertEqual(schedule.run_seconds(0.5, 0.1, 10), 0.5 + 18 * 0.1)

    def test_the_cells_run_again_first_are_those_cheapest_to_clear(self):
        # (label, runs, quiet runs, seconds a run, the meds of its estimate's
        # runs where it has an interval of quiet runs, seconds to clear it):
        # b needs 6 quiet runs; ~ as many as put the interval's ranks past
        # the runs beyond 3% on either side, spread as now; each over the
        # share of runs that came out quiet so far.
        strays = [1.46] * 5 + [1.314, 1.282]  # 2 of 7 beyond: 20 runs
        spread = [0.8 + 0.4 * i / 19 for i in range(20)]  # 9 of 20 beyond: 382 runs
        split = [1.0] * 10 + [1.2] * 10  # half beyond: no count will do
        cases = [("costly", 6, 1, 0.5, None, 5 / (2 / 8) * 0.5),
                 ("cheap", 12, 2, 0.005, None, 4 / (3 / 14) * 0.005),
                 ("a few strays", 8, 7, 0.01, strays, (20 - 7) / (8 / 10) * 0.01),
                 ("a few strays in one of two modes", 16, 14, 0.01, strays,
                  (40 - 14) / (15 / 18) * 0.01),
                 ("spread wide, cheap", 20, 20, 0.001, spread, (382 - 20) / (21 / 22) * 0.001),
                 ("split in two", 20, 20, 0.001, split, math.inf)]
        cells = {}
        for label, runs, quiet, seconds, meds, clear in cases:
            c = summary.Cell(label, 64, runs=runs, quiet_runs=quiet, seconds=seconds,
                             estimate=1.0, used=[None] * quiet)
            if meds:
                c.used = [types.SimpleNamespace(med=m) for m in meds]
                c.estimate = statistics.median(meds)
                c.lower, c.upper = stats.median_interval(meds)
            c.marks = marks_.of(c)
            self.assertAlmostEqual(analysis.to_clear(c), clear, msg=label)
            cells[label, 64] = c
        failed = summary.Cell("failed", 64, runs=12, quiet_runs=2, seconds=0.005, failed=1,
                              estimate=1.0)
        failed.marks = marks_.of(failed)
        cells["failed", 64] = failed
        # Never the cell that failed, nor one that no count of runs clears;
        # then those that clear within the time left.
        order = ["cheap", "a few strays", "a few strays in one of two modes", "spread wide, cheap",
                 "costly"]
        for left, first in [(math.inf, order), (1.0, order[:-1])]:
            self.assertEqual([label for label, _ in analysis.short_cells(cells, left)], first)

    def test_the_same_seed_replays_the_same_order(self):
        def plan(seed):
            return list(schedule.plan(self.labels, self.sizes, 4, seed))

        self.assertEqual(plan(11), plan(11))
        self.assertNotEqual(plan(11), plan(12))


SWEEPS = os.path.join(FIXTURES, "sweeps")


def fixture(case):
    return analysis.analyse(*store.load(os.path.join(SWEEPS, case))[:2])


def expected(case, name):
    with open(os.path.join(SWEEPS, case, "expected", name)) as f:
        return f.read()


class Exporters(unittest.TestCase):
    """Each output of the recorded sweeps, against what it must be: an older
    sweep's folder (intel-0f60377) and two of today's."""

    cases = ["intel-0f60377", "xeon-rows-vec-1", "xeon-rows-vec-2", "xeon167-shared-cpu",
             "xeon207-every-program", "xeon207-alone", "xeon207-spinning-cpu", "xeon167-alone",
             "xeon167-spinning-cpu"]

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def written(self, exporter, result):
        path = os.path.join(self.work, exporter.FILE)
        self.assertIsNone(exporter.write(result, path))
        with open(path) as f:
            return f.read()

    def test_tables_summary_and_plot_data(self):
        for case in self.cases:
            with self.subTest(case):
                result = fixture(case)
                self.assertEqual(self.written(tables, result), expected(case, tables.FILE))
                self.assertEqual(self.written(summary_csv, result), expected(case, summary_csv.FILE))
                self.assertEqual(plot.data(result), expected(case, "plot.dat"))

    def test_the_plot_draws_each_cell_as_it_is(self):
        result = fixture("xeon207-every-program")
        data = plot.data(result).split("\n\n\n")
        script = "\n".join(plot.script(result))
        x, y = re.search(r"using 1:2:(\d):(\d) with yerrorbars", script).groups()
        bound = re.search(r"using 1:(\d) with lines dt 2", script).group(1)
        for i, label in enumerate(result.labels):
            lines = [line.split() for line in data[i].splitlines()[1:]]
            cells = [result.cells[label, n] for n in result.sizes if result.cells[label, n].estimate]
            self.assertEqual(len(lines), len(cells))
            for line, cell in zip(lines, cells):
                with self.subTest(f"{label} n={cell.n}"):
                    self.assertEqual(float(line[1]), cell.estimate)
                    self.assertEqual((float(line[int(x) - 1]), float(line[int(y) - 1])),
                                     (cell.lower, cell.upper))
                    self.assertEqual(float(line[int(bound) - 1]), cell.bound)

    def test_a_program_that_failed_everywhere_takes_no_other_programs_curve(self):
        meta, runs, _ = store.load(os.path.join(SWEEPS, "xeon207-every-program"))
        dead = meta.labels[1]
        runs = [dataclasses.replace(r, status="killed by signal 4", sum=None, moy=None, min=None,
                                    max=None, med=None) if r.label == dead else r for r in runs]
        result = analysis.analyse(meta, runs)
        blocks = plot.data(result).split("\n\n\n")[:-1]
        self.assertEqual(len(blocks), len(meta.labels) - 1)
        script = "\n".join(plot.script(result))
        self.assertIn(f"title '{dead} (no result)'", script)
        for label in meta.labels:
            if label != dead:
                i = [lb for lb in meta.labels if lb != dead].index(label)
                self.assertIn(f"index {i} using 1:2 with lines lw 2 lc rgb "
                              f"'{plot.COLOURS[meta.labels.index(label)]}' title '{label}'",
                              script)
        if shutil.which("gnuplot"):
            self.assertIsNone(plot.write(result, os.path.join(self.work, plot.FILE)))

    def test_the_plot_script_draws_every_program_and_says_what_its_marks_mean(self):
        result = fixture("xeon-rows-vec-1")
        script = "\n".join(plot.script(result))
        for label in result.labels:
            self.assertIn(f"title '{label}'", script)
        self.assertIn(marks_.TIMER.short, script)
        self.assertIn(f"set output '{plot.IMAGE}'", script)
        # docs/placement.md's sweep draws a curve for each of eight places.
        self.assertGreaterEqual(len(set(plot.COLOURS)), 8)

    def test_the_runs_picture_draws_every_good_run_as_classified(self):
        result = fixture("xeon207-spinning-cpu")
        lines = [line.split() for line in runs_plot.data(result).splitlines()]
        drawn = [c for c in result.bench if c.run.ok and result.cells[c.run.label, c.run.n].estimate]
        self.assertEqual(len(lines), len(drawn))
        self.assertEqual([float(line[0]) for line in lines],
                         sorted(float(line[0]) for line in lines), "in the order they ran")
        for line, c in zip(lines, drawn):
            cell = result.cells[c.run.label, c.run.n]
            self.assertEqual((float(line[1]), int(line[2])),
                             (c.run.med / cell.estimate, runs_plot.CODE[c.why]))
        self.assertEqual({int(line[2]) for line in lines},
                         {runs_plot.CODE[why] for why in (None, "load", "far", "clock", "cpu")})
        script = "\n".join(runs_plot.script(result))
        for _, colour, legend in runs_plot.REASONS:
            self.assertIn(f"lc rgb '{colour}' title '{legend}'", script)
        if shutil.which("gnuplot"):
            path = os.path.join(self.work, runs_plot.FILE)
            self.assertIsNone(runs_plot.write(result, path))
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_no_label_ends_a_line_of_the_plot_script(self):
        # Labels are checked where they come in; the script is safe without it.
        canary = os.path.join(self.work, "pwned")
        evil = f"x'\n!touch {canary}\n'"
        meta, runs, _ = store.load(os.path.join(SWEEPS, "xeon-rows-vec-1"))
        meta.labels[0] = meta.programs[0].label = evil
        runs = [dataclasses.replace(r, label=evil) if r.label == "sumbench_rows" else r
                for r in runs]
        result = analysis.analyse(meta, runs)
        script = plot.script(result)
        for line in "\n".join(script).splitlines():
            self.assertFalse(line.lstrip().startswith("!"), line)
        self.assertIn("title 'x''\\n!touch", "\n".join(script))
        if shutil.which("gnuplot"):
            self.assertIsNone(plot.write(result, os.path.join(self.work, plot.FILE)))
        self.assertFalse(os.path.exists(canary))

    def test_google_benchmark_json(self):
        for case in self.cases[1:]:
            with self.subTest(case):
                self.assertEqual(gbench.document(fixture(case)), json.loads(expected(case, gbench.FILE)))
        # The older sweep's: a repetition per good run, a median per cell, times per call.
        result = fixture("intel-0f60377")
        doc = gbench.document(result)
        hz = result.meta.machine.counter_hz
        self.assertEqual(doc["context"]["mhz_per_cpu"], 2600)
        iterations = [b for b in doc["benchmarks"] if b["run_type"] == "iteration"]
        self.assertEqual(len(iterations), sum(len(c.used) for c in result.cells.values()))
        medians = {b["run_name"]: b for b in doc["benchmarks"] if b["run_type"] == "aggregate"}
        # The repetitions are the runs behind each estimate: their median is it.
        for name, median in medians.items():
            times = [b["real_time"] for b in iterations if b["run_name"] == name]
            self.assertAlmostEqual(statistics.median(times), median["real_time"], msg=name)
        cell = result.cells["sumbench_rows", 2048]
        self.assertAlmostEqual(medians["sumbench_rows/2048"]["real_time"],
                               cell.estimate * 2048 ** 2 / hz * 1e9)
        self.assertAlmostEqual(medians["sumbench_rows/2048"]["lower_ns"],
                               cell.lower * 2048 ** 2 / hz * 1e9)

    def test_compare_py_reads_two_sweeps(self):
        """Google Benchmark's own compare.py, as Debian's libbenchmark-tools has it."""
        script = "/usr/share/benchmark/compare.py"
        python = next((p for p in ["/usr/bin/python3", sys.executable]
                       if os.path.exists(p) and subprocess.run(
                           [p, "-c", "import scipy"], capture_output=True).returncode == 0), None)
        if not os.path.exists(script) or python is None:
            self.skipTest("compare.py needs libbenchmark-tools and python3-scipy "
                          "(tools/install-deps installs them)")
        files = []
        for case in self.cases[1:]:
            files.append(os.path.join(self.work, case + ".json"))
            self.assertIsNone(gbench.write(fixture(case), files[-1]))
        done = subprocess.run([python, script, "--no-color", "benchmarks", *files],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ["sumbench_rows/64", "sumbench_vec/256"]:
            self.assertRegex(done.stdout, f"{name}_pvalue +[0-9.]+ +[0-9.]+ +U Test")
            self.assertRegex(done.stdout, f"{name}_median +[-+][0-9.]+ ")

    def test_the_sweeps_own_comparison(self):
        a, b = fixture("xeon-rows-vec-1"), fixture("xeon-rows-vec-2")
        self.assertFalse(any(line.endswith("differs") for line in compare.lines(a, a)))
        rows = [line.split()[:2] for line in compare.lines(a, b)[1:5]]
        self.assertEqual(rows, [["sumbench_rows", "64"], ["sumbench_rows", "256"],
                                ["sumbench_vec", "64"], ["sumbench_vec", "256"]])
        older = compare.lines(a, fixture("intel-0f60377"))
        header = next(i for i, line in enumerate(older) if line.split()[:2] == ["program", "n"])
        self.assertEqual(older[header + 1].split()[:2], ["sumbench_rows", "64"],
                         "the cells both have, of an older sweep too")
        self.assertIn("only in A: sumbench_rows n=256, sumbench_vec n=256", older)

    def test_cells_whose_matrices_lay_apart_are_compared_with_their_places_named(self):
        # A plain sweep whose vector build the user labelled vec@16, where
        # malloc put its matrix at 32, against a --placement 16 sweep of it.
        a, b = fixture("xeon-rows-vec-1"), fixture("xeon-rows-vec-2")
        for result in (a, b):
            for p in result.meta.programs:
                if p.label == "sumbench_vec":
                    p.label = "vec@16"
            result.meta.labels = [("vec@16" if x == "sumbench_vec" else x)
                                  for x in result.meta.labels]
            result.cells = {(("vec@16" if k == "sumbench_vec" else k), n): c
                            for (k, n), c in result.cells.items()}
        b.meta.programs[[p.label for p in b.meta.programs].index("vec@16")].place = 16
        b.meta.machine.moved_places = {16: {64: 16, 256: 16}}
        rows = {tuple(line.split()[:2]): line for line in compare.lines(a, b)}
        # malloc put A's at 32 at n = 64 and at 16 at n = 256, where they agree.
        self.assertEqual(a.meta.machine.malloc_places, {64: 32, 256: 16})
        self.assertTrue(rows["vec@16", "64"].endswith("the matrix at 32 in A, 16 in B (mod 64)"))
        self.assertFalse(rows["vec@16", "256"].endswith("(mod 64)"))
        self.assertFalse(rows["sumbench_rows", "64"].endswith("(mod 64)"))

    def test_two_machines_of_two_counter_rates_compare_their_times(self):
        # 1.460 counter cycles at 2.6 GHz against 1.947 at 2.1 GHz: 0.5615 ns
        # and 0.927 ns an element.
        a, b = fixture("xeon-rows-vec-1"), fixture("xeon207-every-program")
        out = compare.lines(a, b)
        self.assertTrue(out[0].startswith("two machines: A ran on vm (Intel(R) Xeon(R) Processor, "
                                          "family 6, model 167), B on vm"), out[0])
        self.assertIn("2.600 and 2.100 GHz", out[1])
        b.meta.machine.family = None  # a machine whose family was not read
        self.assertIn(", B on vm (Intel(R) Xeon(R) Processor)", compare.lines(a, b)[0])
        row = next(line.split() for line in out if line.split()[:2] == ["sumbench_rows", "64"])
        ratio = (b.cells["sumbench_rows", 64].estimate / b.meta.machine.counter_hz) / (
            a.cells["sumbench_rows", 64].estimate / a.meta.machine.counter_hz)
        self.assertEqual(row[-1], f"{ratio:.3f}")

    def test_an_exporter_that_fails_stops_no_other(self):
        from sumbench_sweep import export as exporters
        result = fixture("xeon-rows-vec-1")
        broken = types.SimpleNamespace(FILE="broken.txt", write=lambda a, p: 1 / 0)
        with unittest.mock.patch.object(exporters, "EXPORTERS", (broken,) + EXPORTERS):
            failed, _ = exporters.export(result, self.work)
        self.assertEqual(failed, [("broken.txt", "failed: ZeroDivisionError: division by zero")])
        self.assertTrue(os.path.isfile(os.path.join(self.work, summary_csv.FILE)))
        self.assertEqual(sorted(os.listdir(self.work)),
                         sorted(e.FILE for e in EXPORTERS if e is not plot or shutil.which("gnuplot")))

    def test_every_output_is_listed_once_and_writes_into_the_folder(self):
        self.assertEqual(len({e.FILE for e in EXPORTERS}), len(EXPORTERS))
        from sumbench_sweep.export import export
        failed, skipped = export(fixture("xeon-rows-vec-1"), self.work)
        self.assertEqual(failed, [])
        self.assertEqual([name for name, _ in skipped],
                         [] if shutil.which("gnuplot") else [plot.FILE])
        for e in EXPORTERS:
            self.assertEqual(os.path.exists(os.path.join(self.work, e.FILE)),
                             e is not plot or shutil.which("gnuplot") is not None)


class Recorded(unittest.TestCase):
    """What the recorded sweeps of two machines must show."""

    def test_a_process_spinning_on_one_cpu_moves_no_kernel(self):
        alone, spinning = fixture("xeon207-alone"), fixture("xeon207-spinning-cpu")
        for label in alone.labels:
            for n in alone.sizes:
                with self.subTest(f"{label} n={n}"):
                    a, b = alone.cells[label, n], spinning.cells[label, n]
                    self.assertNotEqual(summary.overlap(a, b), False)
                    lost = [r for r in spinning.runs if (r.label, r.n) == (label, n) and
                            r.kind == "bench" and spinning.rule.why(r) == "cpu"]
                    self.assertGreaterEqual(len(lost), 2)
                    self.assertFalse(set(map(id, lost)) & set(map(id, b.used)))
        # The column order's calls outlast a time slice: on the shared CPU
        # they cost about twice as much, and the cells still agree.
        for n in alone.sizes:
            a, b = alone.cells["sumbench", n], spinning.cells["sumbench", n]
            self.assertLess(abs(b.estimate / a.estimate - 1), 0.10)
            lost = [r.med for r in spinning.runs if (r.label, r.n) == ("sumbench", n) and
                    r.kind == "bench" and spinning.rule.why(r) == "cpu"]
            self.assertGreater(statistics.median(lost) / b.estimate, 1.5)

    def test_a_run_timed_to_its_reap_lost_its_cpu_only_beside_a_spinning_process(self):
        # Recorded by the runner that times a run from its start to its reap,
        # at n = 64, 1024 and 2048: alone, and while a process spun on CPU 1.
        # (fixture, the most runs that lost their CPU, the CPUs they ran on)
        cases = [("xeon167-alone", 0.01, {"0", "1"}), ("xeon167-spinning-cpu", 0.6, {"1"})]
        for case, most, cpus in cases:
            with self.subTest(case):
                result = fixture(case)
                good = [c for c in result.bench if c.run.ok]
                lost = [c for c in good if c.why == "cpu"]
                self.assertLessEqual(len(lost), most * len(good))
                self.assertLessEqual({c.run.cpu for c in lost}, cpus)
                used = {id(r) for cell in result.cells.values() for r in cell.used}
                self.assertFalse({id(c.run) for c in lost} & used)
                if case.endswith("alone"):
                    beyond = [c for c in good if c.run.seconds - c.run.cpu_seconds >= 0.02]
                    self.assertLessEqual(len(beyond), 0.01 * len(good))
        spinning = fixture("xeon167-spinning-cpu")
        self.assertGreater(sum(c.why == "cpu" and c.run.n >= 1024 for c in spinning.bench), 50)

    def test_a_cell_of_an_older_sweep_whose_cpus_differ_says_so(self):
        # The runs on CPU 1 took twice as long; an older sweep has no rusage.
        result = fixture("xeon167-shared-cpu")
        for n in (1024, 2048):
            cell = result.cells["sumbench", n]
            self.assertEqual(cell.cpus[:2], ("1", "0"))
            self.assertGreater(cell.cpus[2], 1.8)
            self.assertIn("p", marks_.text(cell))

    def test_every_kernel_cell_from_64_up_has_a_bound_and_a_limit(self):
        result = fixture("xeon207-every-program")
        expected = {("sumbench", 4096): "walk", ("sumbench_avx", 4096): "walk",
                    ("sumbench_rows6", 4096): "floats", ("sumbench_vec", 4096): "bytes"}
        for label in result.labels:
            for n in result.sizes:
                with self.subTest(f"{label} n={n}"):
                    cell = result.cells[label, n]
                    self.assertIsNotNone(cell.efficiency)
                    self.assertIn(cell.limit, bounds.LIMIT)
                    if (label, n) in expected:
                        self.assertEqual(cell.limit, expected[label, n])


class Records(unittest.TestCase):
    def test_each_column_refuses_what_its_field_cannot_be(self):
        reads = [("seq", "2147483647", 2147483647), ("seq", "2147483648", None), ("seq", "0", None),
                 ("n", "0", 0), ("n", "-1", None), ("R", "2147483648", None),
                 ("med", "0.5", 0.5), ("med", "0", None), ("med", "nan", None),
                 ("med", "inf", None), ("seconds", "-1", None), ("kind", "weird", None),
                 ("switches", "", None), ("switches", "3", 3), ("cpu_seconds", "", None)]
        readers = {f.name: f.metadata["read"] for f in dataclasses.fields(runs_csv.Run)
                   if "read" in f.metadata}
        for name, text, value in reads:
            with self.subTest(f"{name} = {text!r}"):
                if value is None and text:
                    with self.assertRaises(ValueError):
                        readers[name](text)
                else:
                    self.assertEqual(readers[name](text), value)

    def test_every_column_survives_runs_csv(self):
        """A run with a value other than the default in each field in turn."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        base = dataclasses.replace(run_record(), seq=1, start="2026-12-12T15:31:32+00:00",
                                   min=0.5, max=2.0)
        changed = dict(seq=7, start="2026-12-12T16:00:00+00:00", kind=runs_csv.Kind.PILOT,
                       label="q", path="/q", n=65, R=11, round=3, attempt=2, status="ok",
                       cpu="1", seconds=0.25, cpu_seconds=0.125, switches=4, sum=2.5,
                       moy=1.25, min=0.75, max=1.5, med=1.125,
                       readings={"load": 0.06, "load_far": 0.4})
        self.assertEqual(set(changed), {f.name for f in dataclasses.fields(runs_csv.Run)})
        for name, value in changed.items():
            with self.subTest(name):
                run = dataclasses.replace(base, **{name: value})
                path = os.path.join(work, f"{name}.csv")
                out = runs_csv.RunsFile(path)
                out.write(run)
                out.close()
                self.assertEqual(runs_csv.read_runs(path), ([run], []))

    def test_a_run_survives_runs_csv_with_its_numbers_as_numbers(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        run = dataclasses.replace(run_record(med=0.104004, probe={"load": 0.0506348, "add": 1.455}),
                                  seq=1, start="2026-12-12T15:31:32.101+00:00")
        runs = runs_csv.RunsFile(os.path.join(work, "runs.csv"))
        runs.write(run)
        runs.close()
        self.assertEqual(runs_csv.read_runs(os.path.join(work, "runs.csv")), ([run], []))

    def test_meta_of_an_older_sweep_takes_defaults_and_ignores_what_it_does_not_know(self):
        meta, _, _ = store.load(os.path.join(SWEEPS, "intel-0f60377"))
        self.assertEqual((meta.sweep.options.rounds, meta.sweep.options.warm_passes), (15, None))
        self.assertEqual((meta.machine.malloc_places, meta.plans), ({}, []))
        data = meta.to_json()
        data["sweep"]["options"]["renamed_later"] = 1
        self.assertEqual(meta_json.Meta.from_json(data), meta)

    def test_an_older_format_reads_with_its_names_and_is_refused_in_them(self):
        # A --placement sweep of format 2, where the programs' places were
        # "shift" and the machine's "placement" and "shifted".
        data = json.loads(json.dumps({
            "format": 2, "sweep": {"start": "2026-12-12T14:51:31"}, "labels": ["vec@16"], "sizes": [64],
            "machine": {"placement": {"64": 32}, "shifted": {"16": {"64": 16}}},
            "programs": [{"label": "vec@16", "path": "/p", "shift": 16},
                         {"label": "flat@16", "path": "/q", "role": "bound", "shift": 16}]}))
        meta = meta_json.Meta.from_json(data)
        self.assertEqual((meta.places, meta.places_found("vec@16"), meta.machine.malloc_places),
                         ({"vec@16": 16, "flat@16": 16}, {64: 16}, {64: 32}))
        for damage, said in [
                (lambda d: d["programs"][1].update(shift=99), r"^programs\[1\]\.shift: "),
                (lambda d: d["machine"]["placement"].update({"64": 99}), r"^machine\.placement\.64: "),
                (lambda d: d["machine"]["shifted"].update({"x": {}}), r"^machine\.shifted key x: ")]:
            damaged = json.loads(json.dumps(data))
            damage(damaged)
            with self.subTest(said), self.assertRaisesRegex(meta_json.Malformed, said):
                meta_json.Meta.from_json(damaged)
        self.assertEqual(data["programs"][0]["shift"], 16)  # the data read, left as it was


def keep_many(host, count):
    """Keeps a baseline for host count times over, as sweeps that end."""
    facts = meta_json.Facts(host=host, model="m", family=6, cpu_model=1, cores=2)
    for k in range(count):
        note = store.keep_baseline(facts, 0.05 + k * 1e-4, f"sweep {k}")
        if note:
            raise SystemExit(note)


class KeptBaselines(unittest.TestCase):
    def test_sweeps_that_end_together_lose_no_baseline(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        with unittest.mock.patch.dict(os.environ, XDG_CACHE_HOME=work):
            context = multiprocessing.get_context("fork")
            writers = [context.Process(target=keep_many, args=(host, 50)) for host in "ab"]
            for w in writers:
                w.start()
            for w in writers:
                w.join(60)
            self.assertEqual([w.exitcode for w in writers], [0, 0])
            with open(store.baselines_file()) as f:
                kept = json.load(f)
            self.assertEqual(sorted(kept), sorted(store.machine_key(meta_json.Facts(
                host=h, model="m", family=6, cpu_model=1, cores=2)) for h in "ab"))
            self.assertEqual({e["from"] for e in kept.values()}, {"sweep 49"})
            self.assertEqual(sorted(os.listdir(os.path.dirname(store.baselines_file()))),
                             ["quiet-baselines.json", "quiet-baselines.json.lock"])

    def test_a_relative_cache_home_is_no_place(self):
        with unittest.mock.patch.dict(os.environ, XDG_CACHE_HOME="relative"):
            self.assertTrue(os.path.isabs(store.baselines_file()))


class Marks(unittest.TestCase):
    def test_no_letter_means_two_things(self):
        letters = [m.letter for m in marks_.MARKS] + [limit.letter for limit in bounds.LIMITS]
        self.assertEqual(len(letters), len(set(letters)), letters)


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class FakeRunner:
    """Canned outcomes for the live sweep: the probe's lines, where the
    matrix lies, and each program's report from cost(label, n, cpu, clock),
    None for a failing run; every outcome takes the clock on by its seconds,
    shared(cpu) of which the run lost to another task."""

    # Every reading of the probe's table, 1.0 where the policies need no other.
    READINGS = dict({p.name: 1.0 for p in machine.READINGS}, load=0.05, load_far=0.4,
                    scalar_load_add=0.5, step=2.0)

    def __init__(self, clock, cost, probe=None, seconds=lambda label, n: 0.1,
                 shared=lambda cpu: 0.0, interrupt_at=None):
        self.clock, self.cost, self.seconds, self.shared = clock, cost, seconds, shared
        self.probe = probe or (lambda cpu, now: self.READINGS)
        self.interrupt_at, self.calls = interrupt_at, 0

    def run(self, argv, cpu=None, env=None):
        self.calls += 1
        if self.calls == self.interrupt_at:
            raise KeyboardInterrupt
        name = os.path.basename(argv[0])
        if name == "probe":
            if argv[1:] == ["--machine"]:
                return self.outcome("hz = 2000000000\n", 0.05, cpu)
            readings = self.probe(cpu, self.clock.now)
            if readings is None:
                return measure.Outcome("exit status 1: the probe broke", seconds=0.01)
            printed = {k: v for k, v in readings.items() if k != "load_far" or "--far" in argv}
            return self.outcome("".join(f"{k} = {v}\n" for k, v in printed.items()), 0.01, cpu)
        n = int(argv[1])
        if name == "placement":
            return self.outcome(report(32.0), 0.01, cpu)
        med = self.cost(name, n, cpu, self.clock.now)
        if med is None:
            return self.outcome("", self.seconds(name, n), cpu, "exit status 3: no")
        return self.outcome(report(med), self.seconds(name, n), cpu)

    def outcome(self, out, seconds, cpu, status="ok"):
        self.clock.now += seconds
        held = seconds * (1 - self.shared(cpu))
        return measure.Outcome(status, out, "", seconds, held, 0)


def report(med, total=1.0):
    return (f"Valeur s = {total:f}\nmoy = {med:.6f}\nmin = {med:.6f}\nmax = {med:.6f}\n"
            f"med = {med:.6f}\n")


def live_sweep(runner, clock, sizes=(64,), rounds=6, budget=1000.0, repetitions=None, caches=()):
    """A Session of the program "a" (the row order) and its reference "ref"
    (the scalar stream), on CPUs 0 and 1, run by runner on clock; the
    session and what it printed."""
    programs = [meta_json.Program("a", "/bin/a", order="row_order"),
                meta_json.Program("ref", "/bin/ref", order="scalar_stream_order", role="bound")]
    options = meta_json.Options(sizes=list(sizes), rounds=rounds, budget=budget, seed=7,
                                warm_passes=10, repetitions=repetitions, timeout=60.0)
    meta = session.new_meta(options, programs, None, meta_json.Facts(host="h", caches=list(caches)),
                            "/bin/probe", None)
    said = io.StringIO()
    live = session.Session(meta, runner, clock, [0, 1], progress.Progress(said),
                           {"probe": "/bin/probe", "placement": "/bin/placement"})
    return live, said


class Session(unittest.TestCase):
    """The live sweep's policies, on canned outcomes: no process runs."""

    @staticmethod
    def bench(live, label="a", n=64):
        return [r for r in live.runs if r.kind == "bench" and (r.label, r.n) == (label, n)]

    def test_policies(self):
        def cost_of(a=1.0, ref=0.8, slow_cpu=None, fail=None):
            def cost(name, n, cpu, now):
                if (name, n) == fail:
                    return None
                return {"a": a, "ref": ref}[name] * (2 if cpu == slow_cpu else 1)
            return cost

        def busy_on_1(cpu, now):
            return dict(FakeRunner.READINGS, load=0.09 if cpu == 1 else 0.05)

        def check_busy_spell(t, live, said):
            cell = analysis.analyse(live.meta, live.runs).cells["a", 64]
            t.assertEqual(cell.estimate, 1.0)
            t.assertGreaterEqual(cell.quiet_runs, 6)
            t.assertTrue(all(r.cpu == "0" for r in cell.used))

        def check_shared(t, live, said):
            again = [r for r in self.bench(live) if r.attempt > 1]
            t.assertTrue(again)
            # The reference runs again only beside its kernel, right after it.
            for r in self.bench(live, "ref"):
                if r.attempt > 1:
                    t.assertEqual(live.runs[r.seq - 2].label, "a")
            t.assertEqual({r.cpu for r in again}, {"0"}, "no re-run on a CPU just lost")
            # The rounds' visits leave CPU 1 once a run there lost it, but
            # for one in SHARED_RETRY, which tells whether it still is shared.
            rounds = [r for r in self.bench(live, "a") if r.attempt == 1]
            t.assertGreater(live.moved, 0)
            t.assertEqual(live.shared_turns - live.moved, live.shared_turns // session.SHARED_RETRY)
            t.assertEqual(sum(r.cpu == "1" for r in rounds[1:]),
                          live.shared_turns - live.moved)
            t.assertIn(f"rounds: {live.moved} visits moved off", said.getvalue())
            t.assertEqual(analysis.analyse(live.meta, live.runs).cells["a", 64].estimate, 1.0)

        def busy_on_0_at_times(cpu, now):
            return dict(FakeRunner.READINGS,
                        load=0.09 if cpu == 0 and int(now * 7) % 2 else 0.05)

        def check_shared_other_busy(t, live, said):
            again = [r for r in self.bench(live) if r.attempt > 1]
            t.assertTrue(again)
            t.assertEqual({r.cpu for r in again}, {"0"}, "busy, but not shared")

        def check_failing(t, live, said):
            t.assertEqual(self.bench(live, n=256), [], "failed in the pilot: no rounds")
            t.assertEqual(said.getvalue().count("a n=256: exit status 3: no"), 1)
            cells = analysis.analyse(live.meta, live.runs).cells
            t.assertEqual((cells["a", 256].runs, cells["a", 256].failed), (1, 1))
            t.assertIn("*", marks_.text(cells["a", 256]))
            t.assertEqual(cells["a", 64].estimate, 1.0)

        def check_hung(t, live, said):
            t.assertEqual(self.bench(live, n=256), [], "no rounds at a whole timeout each")
            t.assertLessEqual(live.elapsed(), live.options.budget + live.options.timeout)

        def check_time_left(t, live, said):
            # The time left, as the progress said it, ends within the budget.
            told = re.findall(r"(\d+) s, about (\d+) s left", said.getvalue())
            t.assertTrue(told)
            for taken, left in told:
                t.assertLessEqual(int(taken) + int(left), live.options.budget + 1)

        def check_no_probe(t, live, said):
            t.assertEqual(said.getvalue().count("the probe failed"), 1)
            t.assertTrue(all(not r.readings for r in live.runs))
            cell = analysis.analyse(live.meta, live.runs).cells["a", 64]
            t.assertEqual((cell.busy, cell.quiet_runs), (0, 6))

        def check_budget_spent(t, live, said):
            t.assertEqual({p.rounds for p in live.meta.plans}, {schedule.MIN_ROUNDS})
            t.assertFalse([r for r in live.runs if r.attempt > 1], "no time left for re-runs")

        def check_plan(t, live, said):
            # A pilot call of 1.0 counter cycles an element at 2 GHz: 2.048 ms
            # for the 1024 x 1024 elements; ten untimed passes take 20 ms.
            plan = {(p.label, p.n): p for p in live.meta.plans}
            t.assertAlmostEqual(plan["a", 1024].call_seconds, 1024 * 1024 / 2e9)
            t.assertEqual(plan["a", 1024].R, 10)
            t.assertEqual(plan["a", 64].R, schedule.repetitions(64, 64 * 64 / 2e9))

        def wide(name, n, cpu, now):
            # About one run of a's in four is 20% slower: its interval is wide
            # until more runs narrow it; ref fails at 64.
            if name == "ref":
                return None if n == 64 else 0.8
            return 1.2 if math.sin(now * 7) > 0.7 else 1.0

        def check_failed_reference(t, live, said):
            t.assertTrue([r for r in self.bench(live) if r.attempt > 1], "a ran again")
            t.assertEqual(self.bench(live, "ref"), [], "never beside it: a timeout each")
            t.assertEqual(said.getvalue().count("ref n=64: exit status 3: no"), 1)

        def check_cheap_sizes_first(t, live, said):
            rounds = {(p.label, p.n): p.rounds for p in live.meta.plans}
            t.assertEqual(rounds["a", 64], 40)
            t.assertEqual(rounds["a", 1024], rounds["ref", 1024])
            t.assertLess(rounds["a", 1024], 20)
            t.assertGreaterEqual(rounds["a", 1024], schedule.MIN_ROUNDS)
            for n in (64, 1024):
                t.assertEqual([r.round for r in self.bench(live, "a", n) if r.attempt == 1],
                              [r.round for r in self.bench(live, "ref", n) if r.attempt == 1],
                              "a kernel's runs have their reference's in the same rounds")

        def check_deferred(t, live, said):
            # The probe reads busy on CPU 1: a costly visit that would run
            # there goes to the end of its round, and runs on CPU 1 only there.
            t.assertGreater(live.deferred, 0)
            t.assertIn(f"rounds: {live.deferred} costly visits put off", said.getvalue())
            bench = [r for r in live.runs if r.kind == "bench" and r.attempt == 1]
            for round_ in {r.round for r in bench}:
                ran = [r for r in bench if r.round == round_]
                if any(r.n == 1024 and r.cpu == "1" for r in ran):
                    t.assertEqual([r.n for r in ran[-2:]], [1024, 1024], round_)

        def check_far_probe(t, live, said):
            # Its block of 8 MiB is read only before the runs it judges.
            for r in live.runs:
                if r.kind in ("bench", "pilot"):
                    t.assertEqual("load_far" in r.readings, r.n == 256, (r.kind, r.n))

        # (what, runner's arguments, sweep's arguments, check)
        cases = [
            ("the memory side's probe before the runs beyond L2 alone", dict(cost=cost_of()),
             dict(sizes=(64, 256), caches=[["L1", 32 * 1024], ["L2", 64 * 1024]]),
             check_far_probe),
            ("a costly visit whose probe reads busy, put off to the end of its round",
             dict(cost=cost_of(), probe=busy_on_1,
                  seconds=lambda label, n: 0.01 if n < 1024 else 0.5),
             dict(sizes=(64, 128, 1024), rounds=12), check_deferred),
            ("a failed reference beside a wide cell",
             dict(cost=wide, seconds=lambda label, n: 60.0 if label == "ref" else 0.1),
             dict(budget=200.0), check_failed_reference),
            ("the budget to the cheap sizes first",
             dict(cost=cost_of(), seconds=lambda label, n: 0.01 if n == 64 else 0.5),
             dict(sizes=(64, 1024), rounds=40, budget=20.0), check_cheap_sizes_first),
            ("a busy spell on one CPU", dict(cost=cost_of(slow_cpu=1), probe=busy_on_1), {},
             check_busy_spell),
            ("a CPU shared with another process",
             dict(cost=cost_of(slow_cpu=1), shared=lambda cpu: 0.5 if cpu == 1 else 0.0), {},
             check_shared),
            ("a CPU shared with another process, the other busy now and then",
             dict(cost=cost_of(slow_cpu=1), shared=lambda cpu: 0.5 if cpu == 1 else 0.0,
                  probe=busy_on_0_at_times),
             dict(rounds=12), check_shared_other_busy),
            ("a program that fails at one n", dict(cost=cost_of(fail=("a", 256))),
             dict(sizes=(64, 256)), check_failing),
            ("a program that hangs at one n",
             dict(cost=cost_of(fail=("a", 256)),
                  seconds=lambda label, n: 60.0 if (label, n) == ("a", 256) else 0.1),
             dict(sizes=(64, 256), budget=30.0), check_hung),
            ("a program that hangs at one n, a budget of 10 s",
             dict(cost=cost_of(fail=("a", 256)),
                  seconds=lambda label, n: 3.0 if (label, n) == ("a", 256) else 0.1),
             dict(sizes=(64, 256), rounds=15, budget=10.0), check_time_left),
            ("a failing probe", dict(cost=cost_of(), probe=lambda cpu, now: None), {},
             check_no_probe),
            ("a budget spent in the pilot",
             dict(cost=cost_of(), seconds=lambda label, n: 5.0), dict(rounds=15, budget=20.0),
             check_budget_spent),
            ("the plan a pilot's reading makes", dict(cost=cost_of()), dict(sizes=(64, 1024)),
             check_plan),
        ]
        for what, runner_args, sweep_args, check in cases:
            with self.subTest(what):
                clock = FakeClock()
                live, said = live_sweep(FakeRunner(clock, **runner_args), clock, **sweep_args)
                live.go()
                self.assertTrue(live.done)
                check(self, live, said)

    def test_a_signal_between_two_runs_stops_the_sweep_and_says_so(self):
        clock = FakeClock()
        live, _ = live_sweep(FakeRunner(clock, lambda *a: 1.0, interrupt_at=20), clock)
        with self.assertRaises(KeyboardInterrupt):
            live.go()
        self.assertFalse(live.done)
        ran = len(live.runs)
        self.assertEqual(live.finish("interrupted by SIGINT"), "interrupted by SIGINT")
        self.assertEqual(live.meta.sweep.incomplete, "interrupted by SIGINT")
        self.assertIsNone(live.meta.sweep.end)
        self.assertEqual(len(live.runs), ran, "nothing runs after the signal")

    def test_the_time_left_follows_the_pace_of_the_runs_so_far(self):
        # 100 s planned; the first 10 planned seconds took 20: 180 s to go,
        # and the re-runs after that, to 1.4 times the end, within the budget.
        pace = schedule.Pace(100.0, 0.0, 1000.0, 0.4)
        pace.done(10.0, 20.0)
        self.assertAlmostEqual(pace.left, 180 + 0.4 * 200)
        pace = schedule.Pace(100.0, 0.0, 210.0, 0.4)
        pace.done(10.0, 20.0)
        self.assertAlmostEqual(pace.left, 190.0)


class CommandLine(unittest.TestCase):
    def test_from_and_compare_refuse_every_option_of_a_sweep_that_runs(self):
        # (option, value): each is what a sweep that runs records, which an
        # earlier sweep's folder holds already.
        cases = [("programs", ["p"]), ("--sizes", ["4"]), ("--repetitions", ["3"]),
                 ("--warm-passes", ["3"]), ("--rounds", ["3"]), ("--budget", ["5"]),
                 ("--seed", ["1"]), ("--out", ["o"]), ("--timeout", ["5"]),
                 ("--pin", [str(min(os.sched_getaffinity(0)))]), ("--placement", ["0"]),
                 ("--forget-baseline", [])]
        for option, value in cases:
            for reading in (["--from", "d"], ["--compare", "a", "b"]):
                argv = reading + (value if option == "programs" else [option, *value])
                with self.subTest(argv=argv), self.assertRaisesRegex(
                        Usage, f"^{option}: an option of a sweep that runs"):
                    cli.parse_args(argv)

    def test_a_checkout_sweeps_its_own_build_folder(self):
        # What the README's first command runs: tools/sweep with no --build.
        build = os.path.normpath(os.path.join(HERE, os.pardir, "build"))
        self.assertEqual(os.path.normpath(cli.parse_args([]).build), build)


class Runner(unittest.TestCase):
    def test_a_cpu_that_left_the_affinity_fails_the_run_not_the_sweep(self):
        gone = max(os.sched_getaffinity(0)) + 1000
        outcome = measure.Runner(5).run(["true"], gone)
        self.assertEqual(outcome.status,
                         f"cannot run on CPU {gone}: not one this sweep may use any more")

    def test_a_runs_cpu_time_is_its_user_and_system_time_alike(self):
        # (what it spends its time in, its loop): each program prints the
        # user and system time it used, which the run's CPU time must hold,
        # however busy the machine is.
        cases = [("user", "sum(range(3000000))"),
                 ("system", "[os.stat('/') for _ in range(300000)]")]
        for spent, loop in cases:
            with self.subTest(spent):
                code = (f"import os, resource\n{loop}\n"
                        "u = resource.getrusage(resource.RUSAGE_SELF)\n"
                        "print(u.ru_utime, u.ru_stime)")
                outcome = measure.Runner(5).run([sys.executable, "-c", code])
                self.assertEqual(outcome.status, "ok")
                user, system = map(float, outcome.out.split())
                self.assertGreater(system if spent == "system" else user, 0.05)
                self.assertGreaterEqual(outcome.cpu_seconds, 0.95 * (user + system))
                self.assertLessEqual(outcome.cpu_seconds, outcome.seconds)

    def test_a_leftover_it_may_not_kill_is_left_alone_not_tried_forever(self):
        # Another user's process among the sweep's children: kill says no.
        def refuse(pid, sig):
            raise PermissionError(1, "Operation not permitted")
        with unittest.mock.patch.object(measure, "_children", lambda: [4242]), \
                unittest.mock.patch.object(measure.os, "kill", refuse):
            self.assertEqual(measure.kill_leftovers(), 0)

    def test_a_runs_seconds_end_when_it_ends(self):
        # (argv, the longest its seconds may be): a program that closes its
        # streams and then lives on is timed to its end, not to the next look
        # of a loop that polls; and the scan for what a run left behind, here
        # slowed to 0.3 s, is not the run's time. The least of a few runs, so
        # that a busy machine cannot stretch every one of them.
        slow_scan = measure._children
        cases = [(["sh", "-c", "exec >&- 2>&-; sleep 0.01"], 0.04, measure._children),
                 (["true"], 0.2, lambda: time.sleep(0.3) or slow_scan())]
        for argv, longest, scan in cases:
            with self.subTest(argv[-1]), unittest.mock.patch.object(measure, "_children", scan):
                seconds = min(measure.Runner(5).run(argv).seconds for _ in range(5))
                self.assertLess(seconds, longest)

    def test_a_flood_is_read_up_to_its_bound_and_no_further(self):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        outcome = measure.Runner(5).run(["yes"])
        self.assertEqual(outcome.status, "more output than the five lines")
        self.assertLessEqual(len(outcome.out), measure.OUTPUT_LIMIT + 65536)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        self.assertLess(grown, 16 * 1024, "KiB the sweep's own memory grew by")


if __name__ == "__main__":
    unittest.main()
