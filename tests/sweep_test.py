"""The sweep end to end on a build, at tiny sizes: its folder, its tables,
--from, bad options, interrupts and programs that misbehave.

usage: sweep_test.py SWEEP BUILD_DIR
"""

import csv
import json
import os
import pty
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SWEEP, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.dirname(SWEEP)))  # the checkout, whose tools/ holds the sweep

from sumbench_sweep import bounds, machine, measure  # noqa: E402
from sumbench_sweep.export import EXPORTERS  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def running(pid):
    """Whether pid runs: a killed process whose parent is gone may stay a zombie
    until an init that does not reap promptly gets to it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# The sweeps under test keep their probe baselines to themselves.
CACHE = tempfile.TemporaryDirectory()
ENV = dict(os.environ, XDG_CACHE_HOME=CACHE.name)


def sweep(cwd, *args, timeout=120):
    return subprocess.run([sys.executable, SWEEP, "--build", BUILD, *args], cwd=cwd, env=ENV,
                          capture_output=True, text=True, timeout=timeout)


def vector_order_sum(n, mu):
    """The vector build's printed sum of the driver's n x n matrix lying mu
    bytes past a 32-byte boundary: the order written out in Python, in
    single precision, the matrix from the C library's rand() after srand(0)."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None)
    libc.srand(0)

    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    a = [f32(f32(float(libc.rand())) / 2147483648.0) for _ in range(n * n)]
    s, lanes_a, lanes_b = 0.0, [0.0] * 8, [0.0] * 8

    def h(x):
        return f32(f32(f32(x[0] + x[4]) + f32(x[2] + x[6])) +
                   f32(f32(x[1] + x[5]) + f32(x[3] + x[7])))

    for r in range(n):
        p = r * n
        m = (mu + 4 * p) % 32
        q = 0 if m == 0 else (32 - m) // 4
        if n < 16 or n < q + 16:
            for c in range(n):
                s = f32(s + a[p + c])
            continue
        for c in range(q):
            s = f32(s + a[p + c])
        e = n - (n - q) % 16
        for c in range(q, e, 16):
            for lane in range(8):
                lanes_a[lane] = f32(lanes_a[lane] + a[p + c + lane])
                lanes_b[lane] = f32(lanes_b[lane] + a[p + c + 8 + lane])
        t = 0
        if n - e >= 8:
            d = [f32(s + a[p + e])] + [f32(0.0 + a[p + e + lane]) for lane in range(1, 8)]
            s, t = h(d), 8
        for c in range(e + t, n):
            s = f32(s + a[p + c])
    return float(f"{f32(h([f32(x + y) for x, y in zip(lanes_a, lanes_b)]) + s):f}")


def cost_rows(stdout):
    """The rows of the cost table, split into cells, header first."""
    lines = stdout.split("median counter cycles per element")[1].splitlines()[1:]
    rows = [re.split(r"\s{2,}", lines[0].strip())]  # cells stand two spaces apart
    for line in lines[1:]:
        if not line.split() or not line.split()[0].isdigit():
            break
        rows.append(re.split(r"\s{2,}", line.strip()))
    return rows


class Tool(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def fake(self, name, body):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def program(self, name):
        return os.path.join(BUILD, name)

    def test_a_sweep_leaves_a_folder_that_describes_it_and_renders_again(self):
        programs = [self.program("sumbench_rows"), "sumbench_rows6"]
        done = sweep(self.work, "--sizes", "8,3,8", "--rounds", "2", "--seed", "7", *programs)
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = os.path.join(self.work, "sweep-out", "latest")
        self.assertTrue(os.path.islink(folder))

        with open(os.path.join(folder, "runs.csv")) as f:
            runs = list(csv.DictReader(f))
        self.assertEqual([int(r["seq"]) for r in runs], list(range(1, len(runs) + 1)))
        self.assertEqual({r["kind"] for r in runs},
                         {"machine", "placement", "timer", "reference", "pilot", "bench"})
        keys = [(r["label"], r["n"], r["round"], r["attempt"]) for r in runs if r["kind"] == "bench"]
        self.assertEqual(len(keys), len(set(keys)))
        # Beside the row orders run the streaming reads and the prefetching
        # row order that bound them, not the column walk, which bounds neither.
        swept = ["sumbench_rows", "sumbench_rows6", "sumbench_stream", "sumbench_scalar_stream",
                 "sumbench_rows_prefetch"]
        bench = sorted(k[:3] for k in keys if k[3] == "1")
        self.assertEqual(bench, sorted((p, n, k) for p in swept
                                       for n in ("3", "8") for k in ("1", "2")))
        for r in runs:
            self.assertEqual(r["status"], "ok", r)
            if r["kind"] != "machine":
                self.assertLessEqual(float(r["min"]), float(r["med"]))
                self.assertLessEqual(float(r["med"]), float(r["max"]))

        with open(os.path.join(folder, "meta.json")) as f:
            meta = json.load(f)
        self.assertIsNotNone(meta["sweep"]["end"])
        self.assertIsNone(meta["sweep"]["incomplete"])
        self.assertEqual(meta["sizes"], [3, 8])
        options = meta["sweep"]["options"]
        self.assertEqual((options["sizes"], options["rounds"], options["seed"]), ([3, 8], 2, 7))
        self.assertEqual([p["label"] for p in meta["programs"]], swept)
        self.assertEqual(meta["labels"], ["sumbench_rows", "sumbench_rows6"])
        self.assertTrue(all(p["compiler"] != "unknown" and p["bytes"] > 0 for p in meta["programs"]))
        self.assertGreater(meta["machine"]["counter_hz"], 0)
        self.assertEqual(set(meta["machine"]["malloc_places"]), {"3", "8"})
        self.assertTrue(all(0 <= mu < 64 for mu in meta["machine"]["malloc_places"].values()))

        with open(os.path.join(folder, "summary.csv")) as f:
            cells = list(csv.DictReader(f))
        self.assertEqual(len(cells), 2 * len(swept))
        self.assertTrue(all(c["failed"] == "0" and float(c["estimate"]) > 0 for c in cells))

        rows = cost_rows(done.stdout)
        self.assertEqual(rows[0], ["n", "size", "in"] + swept)
        self.assertEqual([row[:2] for row in rows[1:]], [["3", "36 B"], ["8", "256 B"]])
        self.assertIn("relative error", done.stdout)
        self.assertIn("core clock / counter", done.stdout)
        if shutil.which("gnuplot"):
            with open(os.path.join(folder, "sweep.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        else:
            self.assertFalse(os.path.exists(os.path.join(folder, "sweep.png")))
            self.assertIn("gnuplot-nox", done.stderr)
        self.assertEqual(read(os.path.join(folder, "tables.txt")), done.stdout)
        for exporter in EXPORTERS:
            self.assertTrue(os.path.exists(os.path.join(folder, exporter.FILE)) or
                            exporter.FILE == "sweep.png", exporter.FILE)

        again = sweep(self.work, "--from", folder)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, done.stdout)

        compared = sweep(self.work, "--compare", folder, folder)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("1.000", compared.stdout)
        self.assertIsNone(re.search(r"1\.000 +differs", compared.stdout), compared.stdout)

    def test_placement_runs_every_program_at_each_place(self):
        shift = os.path.join(BUILD, "libsumbench_shift.so")
        done = sweep(self.work, "--sizes", "24,64", "--rounds", "2", "--budget", "20",
                     "--placement", "0,20", "--out", "p", "sumbench_vec")
        if not os.path.exists(shift):  # a sanitised build makes none
            self.assertEqual(done.returncode, 2)
            self.assertIn("--placement: no libsumbench_shift.so", done.stderr)
            return
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.work, "p", "meta.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["labels"], ["sumbench_vec@0", "sumbench_vec@20"])
        self.assertEqual(meta["sweep"]["options"]["placement"], [0, 20])
        self.assertEqual(meta["machine"]["moved_places"], {"0": {"24": 0, "64": 0},
                                                          "20": {"24": 20, "64": 20}})
        with open(os.path.join(self.work, "p", "summary.csv")) as f:
            cells = {(c["program"], c["n"]): c for c in csv.DictReader(f)}
        # Each place's printed sum is the vector order's at that place: the
        # driver's matrix from rand() after srand(0), summed by the model.
        for mu in (0, 20):
            for n in (24, 64):
                with self.subTest(mu=mu, n=n):
                    cell = cells[f"sumbench_vec@{mu}", str(n)]
                    self.assertEqual(cell["placement"], str(mu))
                    self.assertEqual(float(cell["sum"]), vector_order_sum(n, mu))
                    self.assertTrue(float(cell["efficiency"]) > 0)
        self.assertIn("sumbench_vec@20", done.stdout)
        again = sweep(self.work, "--from", "p")
        self.assertEqual(again.stdout, done.stdout)

    def test_progress_is_a_line_per_round_off_a_terminal_and_one_line_at_one(self):
        args = ["--sizes", "8,16", "--rounds", "6", "sumbench_rows", "sumbench_rows6"]
        done = sweep(self.work, "--out", "lines", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLessEqual(len(done.stderr.splitlines()), 40, done.stderr)
        self.assertIn("round 6/6 done", done.stderr)

        quiet = sweep(self.work, "--out", "quiet", "--quiet", *args)
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))

        # At a terminal: one line, rewritten in place, then the last word.
        controller, terminal = pty.openpty()
        running = subprocess.Popen([sys.executable, SWEEP, "--build", BUILD, "--out", "live", *args],
                                   cwd=self.work, env=ENV, stdout=subprocess.DEVNULL,
                                   stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal closed with the sweep
                break
            if not chunk:
                break
            shown += chunk
        os.close(controller)
        self.assertEqual(running.wait(timeout=60), 0)
        self.assertIn(b"\r\x1b[K", shown)
        self.assertRegex(shown, rb"round [1-6]/6: .* about [0-9]+ s left")
        ended = [line for line in shown.split(b"\n")[:-1] if b"gnuplot is not installed" not in line]
        self.assertEqual(len(ended), 1, shown)
        self.assertIn(b"sweep: done in", shown.splitlines()[-1])

    def test_help_says_every_option_and_output(self):
        done = sweep(self.work, "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        for word in ["--warm-passes", "--budget", "--quiet", "40% more time"] + [
                e.FILE for e in EXPORTERS]:
            self.assertIn(word, done.stdout)

    def test_the_probe_prints_the_readings_of_the_table_of_parameters(self):
        for argv, table in [([], machine.readings(far=False)), (["--far"], machine.READINGS),
                            (["--machine"], machine.COUNTER)]:
            done = subprocess.run([os.path.join(BUILD, "probe"), *argv], capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            names = [line.split(" = ")[0] for line in done.stdout.splitlines()]
            self.assertEqual(names, [p.name for p in table])
            self.assertIsNotNone(machine.parse_probe(done.stdout, table))

    def test_every_order_of_the_build_is_one_the_bounds_know(self):
        # The table of builds names each program's order: a kernel's must
        # have its bound model, a bound program's must be the reference of a
        # limit, or the sweep would leave them out without a word.
        with open(os.path.join(BUILD, "builds.json")) as f:
            table = json.load(f)["builds"]
        for b in table:
            with self.subTest(b["program"]):
                if b["role"] == "kernel":
                    self.assertIn(b["order"], bounds.MODELS)
                elif b["role"] == "bound":
                    self.assertIn(b["order"], bounds.REFERENCES)

    def test_a_run_through_the_launcher_ends_as_in_a_fork_of_the_sweep(self):
        # The same status and output either way, for a program that fails,
        # one that cannot be run, and a CPU the sweep may no longer use.
        gone = max(os.sched_getaffinity(0)) + 1000
        cases = [(["sh", "-c", "echo out; echo why >&2; exit 3"], None),
                 ([os.path.join(self.work, "missing")], None),
                 (["/etc/passwd"], None),
                 (["true"], gone)]
        forked, launched = measure.Runner(5), measure.Runner(5, os.path.join(BUILD, "launch"))
        for argv, cpu in cases:
            with self.subTest(argv=argv, cpu=cpu):
                a, b = forked.run(argv, cpu), launched.run(argv, cpu)
                self.assertEqual((a.status, a.out), (b.status, b.out))

    def test_misbehaving_programs_fail_their_cells_and_the_sweep(self):
        pid_file = os.path.join(self.work, "child.pid")
        bad = {
            "fails": self.fake("fails", "echo 'out of luck' >&2; exit 3"),
            "hangs": self.fake("hangs", "exec sleep 30"),
            "chatters": self.fake("chatters", "echo hello"),
            # Does not exec its benchmark: the child outlives a kill of the wrapper alone.
            "wraps": self.fake("wraps", f"sleep 30 & echo $! > {pid_file}; wait"),
            "floods": "/usr/bin/yes",
        }
        done = sweep(self.work, "--sizes", "4", "--rounds", "1", "--timeout", "1",
                     "--out", "out", "sumbench_rows", *(f"{k}={v}" for k, v in bad.items()))
        self.assertEqual(done.returncode, 1)
        # A program that hung once (in its timer run, at n = 1) is not run again.
        for why in ["fails n=4: exit status 3: out of luck", "hangs n=1: no answer within 1 s",
                    "hangs n=4: not run: no answer within 1 s at n=1",
                    "chatters n=4: output is not the five report lines",
                    "wraps n=4: not run: no answer within 1 s at n=1",
                    "floods n=4: more output than the five lines"]:
            self.assertIn(why, done.stderr)
        rows = cost_rows(done.stdout)
        self.assertNotEqual(rows[1][3], "failed")
        self.assertEqual(rows[1][4:4 + len(bad)], ["failed"] * len(bad))

        with open(pid_file) as f:
            child = int(f.read())
        self.assertFalse(running(child), "the wrapper's child is still running")

        with open(os.path.join(self.work, "out", "summary.csv")) as f:
            cells = {c["program"]: c for c in csv.DictReader(f)}
        self.assertEqual(cells["sumbench_rows"]["failed"], "0")
        for label in bad:
            self.assertEqual(cells[label]["failed"], "1")

    def test_bad_command_lines_get_one_line_and_status_2(self):
        a_file = self.fake("a_file", "exit 0")
        full = os.path.join(self.work, "full")
        os.mkdir(full)
        open(os.path.join(full, "x"), "w").close()
        cases = [
            (["--sizes", "abc"], "'abc' is not a whole number"),
            (["--sizes", "0"], "0 is not at least 1"),
            (["--sizes", "50000"], "n <= 46340"),
            (["--rounds", "0"], "0 is not at least 1"),
            (["--timeout", "0"], "above 0"),
            (["--timeout", "-1"], "above 0"),
            (["--timeout", "nan"], "finite"),
            (["--timeout", "inf"], "finite"),
            (["--out", ""], "empty folder name"),
            (["--out", a_file], "not a folder"),
            (["--out", full], "not empty"),
            (["--out", "/proc/x"], "cannot create"),
            ([os.path.join(SWEEP + "-nothing")], "not found: build first"),
            ([os.path.join(os.path.dirname(SWEEP), os.pardir, "README.md")], "not an executable"),
            (["nothing_here"], "no such file, nor a program of"),
            (["--build", self.work], "builds.json not found: build first"),
            ([self.program("sumbench"), self.program("sumbench")], "two programs are labelled"),
            (["--pin", "999"], "--pin 999"),
            (["--from", self.work], "not a results folder"),
            (["--from", self.work, "--sizes", "4"], "--sizes: an option of a sweep that runs"),
            (["--from", ""], "--from: an empty folder name"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                done = sweep(self.work, *([] if "--from" in args else ["--sizes", "4"]), *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_earlier_results_survive_a_new_sweep_and_an_interrupted_one(self):
        base = os.path.join(self.work, "sweep-out")
        first = sweep(self.work, "--sizes", "4", "--rounds", "1", "sumbench_rows")
        self.assertEqual(first.returncode, 0, first.stderr)
        earlier = os.readlink(os.path.join(base, "latest"))
        with open(os.path.join(base, earlier, "runs.csv")) as f:
            saved = f.read()

        second = sweep(self.work, "--sizes", "4", "--rounds", "1", "sumbench_rows6")
        self.assertEqual(second.returncode, 0, second.stderr)
        complete = os.readlink(os.path.join(base, "latest"))
        self.assertNotEqual(complete, earlier)

        # Interrupted while its second program runs: once the first one is recorded.
        before = set(os.listdir(base))
        slow = self.fake("slow", "exec sleep 30")
        running = subprocess.Popen([sys.executable, SWEEP, "--build", BUILD, "--sizes", "4",
                                    "--rounds", "1", "sumbench_rows", slow], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=ENV)
        runs = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            new = set(os.listdir(base)) - before
            runs = os.path.join(base, new.pop(), "runs.csv") if new else None
            if runs and os.path.exists(runs) and ",timer,sumbench_rows," in read(runs):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        running.send_signal(signal.SIGINT)
        out, err = running.communicate(timeout=30)
        self.assertEqual(running.returncode, 130, err)
        self.assertNotIn("Traceback", err)
        self.assertIn("median counter cycles per element", out)
        self.assertIn("INCOMPLETE: interrupted by SIGINT", out)
        with open(os.path.join(os.path.dirname(runs), "meta.json")) as f:
            meta = json.load(f)
        self.assertIsNone(meta["sweep"]["end"])
        self.assertEqual(meta["sweep"]["incomplete"], "interrupted by SIGINT")

        self.assertEqual(os.readlink(os.path.join(base, "latest")), complete)
        with open(os.path.join(base, earlier, "runs.csv")) as f:
            self.assertEqual(f.read(), saved)


class Tools(unittest.TestCase):
    """The measuring tools beside the sweep, given what they cannot do."""

    def test_a_tool_that_cannot_go_on_says_so_in_a_line_and_keeps_what_it_had(self):
        kernel_ab = os.path.join(os.path.dirname(SWEEP), "kernel_ab")
        limits = os.path.join(BUILD, "limits")
        # (argv, address space in bytes or None, status, its line, what its output keeps)
        cases = [([kernel_ab, "flat2", "flat2", "32", "1"], None, 2,
                  "kernel_ab: flat2 takes n a multiple of 16, not 1", ""),
                 ([limits, "16", "46340"], 1 << 30, 1,
                  f"{limits}: n = 46340: not enough memory for its matrix and a copy (16383 MiB)",
                  "n = 16 (")]
        for argv, space, status, line, kept in cases:
            def bounded(space=space):
                if space:
                    resource.setrlimit(resource.RLIMIT_AS, (space, space))
            with self.subTest(os.path.basename(argv[0])):
                done = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                                      preexec_fn=bounded)
                self.assertEqual((done.returncode, done.stderr), (status, line + "\n"))
                self.assertIn(kept, done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
