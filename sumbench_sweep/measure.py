"""Running processes, and reading a benchmark program's report."""

import ctypes
import dataclasses
import errno
import os
import re
import selectors
import signal
import subprocess
import time

from .runs_csv import REPORT_LINES
from .text import shown

# Past this much output a run is not a benchmark report, and reading on would
# only grow the sweep. Of standard error, the last this much is kept: its
# last line says why a program failed.
OUTPUT_LIMIT = 64 * 1024
# Of a failing program's last line of standard error, its status quotes this
# much, made safe to show: it goes into runs.csv and to the terminal.
QUOTED = 200
# A wait between two looks at a run longer than this is time the sweep itself
# was stopped (Ctrl-Z) or starved, which the run's deadline does not count.
STALL = 1.0
# The longest the loop waits for a run without a look at the clock, so that
# such a stop shows as a gap between two looks; the run's end wakes it at once.
LOOK = 0.25
# How a run that outlived its timeout begins its status.
NO_ANSWER = "no answer within"
# How tools/launch.cc says that it could not run a program, as Popen would.
# A program that exits so, its standard error beginning with the same words,
# reads as one that could not be run: a failure either way.
LAUNCH_FAILED = 127
LAUNCH_SAYS = "launch: "

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


@dataclasses.dataclass
class Outcome:
    status: str  # "ok", or why the run failed
    out: str = ""
    err: str = ""
    seconds: float = 0.0
    # What the process itself used of its CPU, from its rusage: the time it
    # ran (user and system), and how often another task took the CPU from it.
    cpu_seconds: float = None
    switches: int = None
    left: int = 0  # the processes it left behind, killed when it ended


def adopt_orphans():
    """Makes this process the reaper of every process its runs start: one
    that a run leaves behind, even in a session of its own (a daemon),
    becomes this process's child when the run ends, and is killed then."""
    _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _children():
    """The pids of this process's children, from /proc: the list the kernel
    keeps of its (single) thread's children, a read of microseconds, or
    where it keeps none, a scan of every process, of a few milliseconds."""
    me, found = os.getpid(), []
    try:
        with open(f"/proc/{me}/task/{me}/children") as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        pass
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me:
                found.append(int(entry))
    return found


def kill_leftovers(spared=()):
    """Kills and reaps every child of this process but the spared pids:
    what runs left behind, adopted as orphans. Returns how many. A child it
    may not kill (another user's) is left alone, not tried again and again."""
    count, spared = 0, set(spared)
    while True:
        left = [pid for pid in _children() if pid not in spared]
        if not left:
            return count
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                count += 1
            except PermissionError:
                spared.add(pid)
            except (ProcessLookupError, ChildProcessError):
                pass


def _reap(process, options=0):
    """The rusage of the process once it has ended and is reaped, or None
    while it runs (options os.WNOHANG). Reaped here, not by Popen, whose wait
    throws the rusage away; the first one that reaps keeps it."""
    if process.returncode is None:
        pid, status, usage = os.wait4(process.pid, options)
        if pid == 0:
            return None
        process.reaped = time.monotonic()
        process.returncode = os.waitstatus_to_exitcode(status)
        process.usage = usage
    return process.usage


def _end(process):
    """Kills the process where it still runs, reaps it, and closes its streams."""
    if process.returncode is None:
        # Not reaped, so the pid is still this run's: no Popen.kill, which
        # would reap it and lose its rusage.
        os.kill(process.pid, signal.SIGKILL)
        _reap(process)
    process.stdout.close()
    process.stderr.close()


class Runner:
    """Runs one process at a time, in the sweep's own process group, so that
    what stops the sweep's group stops its run too, and with the sweep's death
    as its own (a parent-death signal), so that a sweep killed outright leaves
    no run behind. What a run leaves behind is killed when it ends.

    The signal is set by the build's tools/launch.cc, which becomes the
    program: without it, in a fork of the sweep, which costs every run 3 ms
    more (a copy of the sweep's memory, and Python run in it)."""

    def __init__(self, timeout, launcher=None):
        self.timeout, self.launcher = timeout, launcher
        adopt_orphans()
        # The children this process had before any run are not the runs':
        # a shell that ran `job & exec sweep`, or `exec > >(tee log)`, left
        # them to it. Only what the runs start is theirs to kill.
        self.not_ours = set(_children())

    def _start(self, argv, cpu, env):
        parent = os.getpid()

        def prepare():
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != parent:  # the sweep died before the line above
                os._exit(1)

        preexec = prepare
        if self.launcher:
            argv, preexec = [self.launcher, str(parent), *argv], None
        # The child takes its CPU from this process, pinned there for the
        # moment of the fork: pinned in the child, it took 1.4 ms more of
        # every run's time (an Intel Xeon guest, family 6, model 167).
        mine = os.sched_getaffinity(0)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        try:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=preexec,
                                    env=dict(os.environ, **env) if env else None)
        finally:
            os.sched_setaffinity(0, mine)

    def run(self, argv, cpu=None, env=None):
        """Runs argv, on the given CPU when there is one, with env {name:
        value} added to the sweep's environment."""
        started = time.monotonic()
        try:
            process = self._start(argv, cpu, env)
        except OSError as error:
            if error.errno == errno.EINVAL and cpu is not None:
                # The CPU left this sweep's affinity (a cpuset changed under it).
                return Outcome(f"cannot run on CPU {cpu}: not one this sweep may use any more")
            return Outcome(f"cannot run: {error.strerror}")
        try:
            status, out, err, stopped = self._collect(process, started)
        except BaseException:  # a signal to the sweep: nothing of the run outlives it
            _end(process)
            kill_leftovers(self.not_ours)
            raise
        _end(process)
        # The run's time ends at its reap: what the sweep does after it, such
        # as the scan for what the run left behind, is not the run's.
        seconds = process.reaped - started - stopped
        left = kill_leftovers(self.not_ours)
        if status is None:
            code = process.returncode
            if code < 0:
                status = f"killed by signal {-code}"
            elif (code == LAUNCH_FAILED and self.launcher and
                  err.startswith(LAUNCH_SAYS + "cannot run: ")):
                status = shown(err.removeprefix(LAUNCH_SAYS).strip())
            elif code != 0:
                last = shown((err.strip().splitlines()[-1:] or ["no message"])[0])
                status = f"exit status {code}: " + (last if len(last) <= QUOTED else
                                                     last[:QUOTED] + "...")
            else:
                status = "ok"
        usage = process.usage
        return Outcome(status, out, err, seconds, usage.ru_utime + usage.ru_stime,
                       usage.ru_nivcsw, left)

    def _collect(self, process, started):
        """Reads both streams until the process ends; returns (failure or
        None, out, err, the seconds the sweep itself was stopped).
        The process's end wakes the loop at once (a pidfd beside its
        streams), so no wait of the loop's own falls inside its time. A
        process that ended is done once its streams hold nothing more,
        whatever its children still hold open; one still running past its
        timeout, less the time the sweep was stopped, is not."""
        out, err = bytearray(), bytearray()
        deadline, last, stopped = started + self.timeout, time.monotonic(), 0.0
        ended = False
        with selectors.DefaultSelector() as selector, _pidfd(process.pid) as exit_fd:
            for stream in (process.stdout, process.stderr):
                os.set_blocking(stream.fileno(), False)
                selector.register(stream, selectors.EVENT_READ)
            selector.register(exit_fd, selectors.EVENT_READ)
            while True:
                if not ended and _reap(process, os.WNOHANG) is not None:
                    ended = True
                    selector.unregister(exit_fd)
                wait = 0 if ended else min(max(deadline - time.monotonic(), 0), LOOK)
                events = [key for key, _ in selector.select(wait) if key.fileobj != exit_fd]
                for key in events:
                    data = os.read(key.fd, 65536)
                    if not data:
                        selector.unregister(key.fileobj)
                    elif key.fileobj is process.stdout:
                        out += data
                    else:
                        err += data
                        del err[:-OUTPUT_LIMIT]
                if len(out) > OUTPUT_LIMIT:
                    return "more output than the five lines", "", err.decode(errors="replace"), stopped
                if ended and not events:
                    break
                now = time.monotonic()
                if now - last > STALL:
                    stopped += now - last
                    deadline += now - last
                last = now
                if not ended and now >= deadline and _reap(process, os.WNOHANG) is None:
                    return (f"{NO_ANSWER} {self.timeout:g} s", out.decode(errors="replace"),
                            err.decode(errors="replace"), stopped)
        return None, out.decode(errors="replace"), err.decode(errors="replace"), stopped


class _pidfd:
    """A file descriptor that reads ready once the process has ended."""

    def __init__(self, pid):
        self.fd = os.pidfd_open(pid)

    def __enter__(self):
        return self.fd

    def __exit__(self, *_):
        os.close(self.fd)


# The report, line by line as runs_csv.REPORT_LINES has it, and nothing more.
REPORT_PATTERN = re.compile("".join(rf"{re.escape(words)} = (\S+)\n" for _, words in REPORT_LINES)
                            + r"\Z")


def parse_report(out):
    """The five values, or None when out is not the five report lines."""
    match = REPORT_PATTERN.match(out)
    if not match:
        return None
    try:
        return tuple(float(value) for value in match.groups())
    except ValueError:
        return None
