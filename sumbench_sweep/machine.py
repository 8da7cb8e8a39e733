"""The machine: its facts as the system reports them, read once per sweep, and
everything the probe reads, as one table."""

import dataclasses
import math
import os
import re
import socket
import statistics
import subprocess


@dataclasses.dataclass(frozen=True)
class Parameter:
    name: str  # as the probe prints it; a run's reading is runs.csv's column probe_<name>
    unit: str
    meaning: str
    # What reads it: "probe" before every run; "probe --far" before a run
    # whose matrix lies beyond L2 (units.on_memory_side), which it alone
    # judges; "probe --machine" once.
    probe: str = "probe"
    models: tuple = ()  # the orders whose bound needs it, or EVERY_ORDER

    def needed_by(self, order):
        """Whether the bound of the order needs this reading."""
        return self.models == EVERY_ORDER or order in self.models

    @property
    def column(self):
        return f"probe_{self.name}"


# A Parameter's models where the bound of every order needs it
# (bounds.MODELS names the orders).
EVERY_ORDER = "every order"

# Everything the probe prints, in counter cycles unless it says otherwise. A
# bound takes each reading of "probe" from the whole sweep (parameters).
PARAMETERS = (
    Parameter("ratio", "core cycles per counter cycle",
              "core clock / counter, from a dependent chain of register adds (1 cycle each)"),
    Parameter("ratio_imul", "core cycles per counter cycle",
              "core clock / counter, from a dependent chain of multiplies (3 cycles each)"),
    Parameter("load", "per float", "8 chains of 256-bit adds from L1: the busy probe",
              models=("vector_order",)),
    Parameter("load_far", "per float",
              "the same from a block of 8 MiB, beyond L2: the busy probe of the memory side",
              probe="probe --far"),
    Parameter("add", "per add", "a dependent chain of scalar adds", models=EVERY_ORDER),
    Parameter("vector_step", "per 16 floats", "the vector order's main step: two 256-bit chains",
              models=("vector_order",)),
    Parameter("scalar_load_add", "per add", "8 chains of scalar adds from L1",
              models=EVERY_ORDER),
    Parameter("step", "counter cycles", "the counter's resolution"),
    Parameter("ratio_end", "core cycles per counter cycle",
              "core clock / counter, read again after the rest: the nearest to the run"),
    Parameter("hz", "counter cycles per second", "the counter's rate", probe="probe --machine"),
)
READINGS = tuple(p for p in PARAMETERS if p.probe != "probe --machine")
COUNTER = tuple(p for p in PARAMETERS if p.probe == "probe --machine")


def readings(far):
    """What the probe before a run reads: the memory side too where far."""
    return tuple(p for p in READINGS if far or p.probe == "probe")


# The machine as the bounds take it: each reading of the probe is the median
# over the quiet runs, as the estimates are medians of those runs; a slow
# spell or a cold start moves a few readings, not their median.
def parameters(bench):
    """{reading: its median over the quiet good runs (all good runs where
    none is quiet)} for every reading that some run has, of [Classified]."""
    return readings_of(_machine_runs(bench))


def add_core_cycles(bench):
    """Core cycles of one add of a dependent chain, of [Classified]: the
    median over the runs of parameters() of the probe's add reading times
    the clock read before it; None without such a run. It is the same at
    every clock, while the probe's reading of it is not always: on an Intel
    Xeon guest (family 6, model 167), before about one quiet run in six, it
    read 2.05 to 2.3 where the clock read the same before and after it and
    the kernels ran their chains at 2.00."""
    products = [r.readings["add"] * r.readings["ratio"] for r in _machine_runs(bench)
                if "add" in r.readings and "ratio" in r.readings]
    return statistics.median(products) if products else None


def _machine_runs(bench):
    """The runs the machine's figures come from: the quiet good ones with the
    probe's readings, or every good one where none is quiet."""
    good = [c for c in bench if c.run.ok and c.run.readings]
    return [c.run for c in good if not c.busy] or [c.run for c in good]


def readings_of(runs):
    """{reading: its median over the runs} for every reading that some run has."""
    values = {}
    for p in READINGS:
        readings = [r.readings[p.name] for r in runs if p.name in r.readings]
        if readings:
            values[p.name] = statistics.median(readings)
    return values


def timer_costs(runs):
    """{label: counter cycles of one timed call}, from the runs at n = 1."""
    return {r.label: r.med for r in runs if r.kind == "timer" and r.ok}


def parse_probe(out, table):
    """{name: value} of the table's names in the probe's "name = value" lines;
    None when one is missing or not a finite number above 0."""
    printed = dict(line.split(" = ", 1) for line in out.splitlines() if " = " in line)
    try:
        values = {p.name: float(printed[p.name]) for p in table}
    except (KeyError, ValueError):
        return None
    return values if all(math.isfinite(v) and v > 0 for v in values.values()) else None


def cache_levels(cpus=None):
    """The data caches as [[name, bytes]], as sysfs reports them for the given
    CPUs (default: those this process may use), the smallest where they differ.
    In a virtual machine they are the host's, and a guest cannot know its share."""
    levels = {}
    for cpu in sorted(cpus if cpus is not None else os.sched_getaffinity(0)):
        base = f"/sys/devices/system/cpu/cpu{cpu}/cache"
        try:
            for index in sorted(os.listdir(base)):
                def read(item):
                    with open(os.path.join(base, index, item)) as f:
                        return f.read().strip()
                if read("type") in ("Data", "Unified"):
                    size = read("size")
                    scale = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}.get(size[-1], 1)
                    level = int(read("level"))
                    size = int(size.rstrip("KMG")) * scale
                    levels[level] = min(levels.get(level, size), size)
        except (OSError, ValueError):
            continue
    return [[f"L{level}", size] for level, size in sorted(levels.items())]


def cpu_facts():
    """{model, family, cpu_model, host} from /proc/cpuinfo and the host name."""
    facts = {"model": "unknown processor", "family": None, "cpu_model": None,
             "host": socket.gethostname()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "model name" and facts["model"] == "unknown processor":
                    facts["model"] = value
                elif key == "cpu family" and facts["family"] is None:
                    facts["family"] = int(value)
                elif key == "model" and facts["cpu_model"] is None:
                    facts["cpu_model"] = int(value)
    except (OSError, ValueError):
        pass
    return facts


def memory_available():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def compiler_of(path):
    """The compiler that built a program, from its .comment section."""
    try:
        done = subprocess.run(["readelf", "-p", ".comment", path], capture_output=True,
                              text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    found = re.findall(r"\]\s+(.*)", done.stdout)
    clang = [c for c in found if "clang" in c]
    return (clang or found or ["unknown"])[0].strip()


def commit_of(folder):
    """The project's commit when run from a checkout, with a + when modified."""
    try:
        head = subprocess.run(["git", "-C", folder, "rev-parse", "HEAD"], capture_output=True,
                              text=True, timeout=10)
        if head.returncode != 0:
            return None
        dirty = subprocess.run(["git", "-C", folder, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10)
        return head.stdout.strip() + ("+" if dirty.stdout.strip() else "")
    except (OSError, subprocess.TimeoutExpired):
        return None


def dynamically_linked(path):
    """Whether the ELF program at path names a dynamic loader (PT_INTERP):
    only then can a library loaded before it (LD_PRELOAD) act. A file that
    is not a 64-bit little-endian ELF (a script) counts as linked so: what
    it runs is not known here."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:6] != b"\x7fELF\x02\x01":
                return True
            phoff = int.from_bytes(head[32:40], "little")
            size, count = (int.from_bytes(head[k:k + 2], "little") for k in (54, 56))
            f.seek(phoff)
            table = f.read(size * count)
    except OSError:
        return True
    return any(int.from_bytes(table[k * size:k * size + 4], "little") == 3 for k in range(count))
