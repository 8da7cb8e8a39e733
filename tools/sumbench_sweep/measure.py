"""Running processes, and reading a benchmark program's report."""

import dataclasses
import os
import re
import selectors
import signal
import subprocess
import time

# Past this much output a run is not a benchmark report, and reading on would
# only grow the sweep.
OUTPUT_LIMIT = 64 * 1024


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


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _reap(process, options=0):
    """The rusage of the process once it has ended and is reaped, or None
    while it runs (options os.WNOHANG). Reaped here, not by Popen, whose wait
    throws the rusage away; the first one that reaps keeps it."""
    if process.returncode is None:
        pid, status, usage = os.wait4(process.pid, options)
        if pid == 0:
            return None
        process.returncode = os.waitstatus_to_exitcode(status)
        process.usage = usage
    return process.usage


class Runner:
    """Runs one process at a time, each in a process group of its own, and
    kills the whole group when the run ends, times out or is interrupted:
    nothing a run started outlives it."""

    def __init__(self, timeout):
        self.timeout = timeout

    @staticmethod
    def _start(argv, cpu):
        def pin():
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})

        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True, preexec_fn=pin)

    def run(self, argv, cpu=None):
        """Runs argv, on the given CPU when there is one."""
        started = time.monotonic()
        try:
            process = self._start(argv, cpu)
        except OSError as error:
            return Outcome(f"cannot run: {error.strerror}")
        except subprocess.SubprocessError:
            # Its pinning failed in the child: the CPU left this sweep's
            # affinity (a cpuset changed under it).
            return Outcome(f"cannot run on CPU {cpu}: not one this sweep may use any more")
        try:
            status, out, err = self._collect(process, started + self.timeout)
        finally:
            _kill_group(process)
            usage = _reap(process)
            process.stdout.close()
            process.stderr.close()
        seconds = time.monotonic() - started
        if status is None:
            code = process.returncode
            if code < 0:
                status = f"killed by signal {-code}"
            elif code != 0:
                last = err.strip().splitlines()[-1:] or ["no message"]
                status = f"exit status {code}: {last[0]}"
            else:
                status = "ok"
        return Outcome(status, out, err, seconds, usage.ru_utime + usage.ru_stime, usage.ru_nivcsw)

    def _collect(self, process, deadline):
        """Reads both streams until the process ends; returns (failure or None, out, err)."""
        chunks = {process.stdout: [], process.stderr: []}
        sizes = {process.stdout: 0, process.stderr: 0}
        with selectors.DefaultSelector() as selector:
            for stream in chunks:
                os.set_blocking(stream.fileno(), False)
                selector.register(stream, selectors.EVENT_READ)
            failure = None
            while selector.get_map():
                left = deadline - time.monotonic()
                if left <= 0:
                    failure = f"no answer within {self.timeout:g} s"
                    break
                if _reap(process, os.WNOHANG):
                    # The leader is done: what its group still runs is killed,
                    # which closes the streams it holds.
                    _kill_group(process)
                for key, _ in selector.select(min(left, 0.05)):
                    data = os.read(key.fd, 65536)
                    if not data:
                        selector.unregister(key.fileobj)
                        continue
                    if sizes[key.fileobj] < OUTPUT_LIMIT + 1:
                        chunks[key.fileobj].append(data)
                    sizes[key.fileobj] += len(data)
                if sizes[process.stdout] > OUTPUT_LIMIT:
                    failure = "more output than the five lines"
                    break
        out = b"".join(chunks[process.stdout]).decode(errors="replace")
        err = b"".join(chunks[process.stderr])[-OUTPUT_LIMIT:].decode(errors="replace")
        return failure, out, err


REPORT = re.compile(r"Valeur s = (\S+)\nmoy = (\S+)\nmin = (\S+)\nmax = (\S+)\nmed = (\S+)\n\Z")


def parse_report(out):
    """The five values, or None when out is not the five report lines."""
    match = REPORT.match(out)
    if not match:
        return None
    try:
        return tuple(float(value) for value in match.groups())
    except ValueError:
        return None
