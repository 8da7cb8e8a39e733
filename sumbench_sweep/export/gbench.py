"""benchmark.json: the sweep in Google Benchmark's JSON, which its compare.py
and the trackers that read that format take. Each benchmark is a program at
one n, `program/n`; each of its runs is a repetition, whose time is its med
line for a whole call (n x n elements), in nanoseconds at the counter's rate,
with the counter cycles per element beside it; each cell adds a median
aggregate with its 95% interval. The repetitions are the runs behind the
cell's estimate, no other: the median that compare.py takes of them is the
sweep's estimate; where a cell has too few quiet runs (the mark b), busy
ones among them are marked."""

import datetime

from ..typed import write_json
from .skipped import Skipped

FILE = "benchmark.json"
WHAT = "the runs in Google Benchmark's JSON, which its compare.py reads"


def _ns(cycles_per_element, n, hz):
    """Nanoseconds of a call."""
    return cycles_per_element * n * n / hz * 1e9


def _caches(caches):
    # The sweep knows each level's size as reported, not how many CPUs share it: 0.
    return [{"type": "Data" if name == "L1" else "Unified", "level": int(name[1:]), "size": size,
             "num_sharing": 0} for name, size in caches]


def document(analysis):
    """The JSON document, or None without the counter's rate."""
    meta = analysis.meta
    hz = meta.machine.counter_hz
    if not hz:
        return None
    context = {
        "date": datetime.datetime.fromisoformat(meta.sweep.start).isoformat(timespec="seconds"),
        "host_name": meta.machine.host or "",
        "executable": "tools/sweep",
        "num_cpus": meta.machine.cores or 0,
        "mhz_per_cpu": round(hz / 1e6),
        "cpu_scaling_enabled": False,
        "caches": _caches(meta.machine.caches),
        "load_avg": [],
        "library_build_type": "release",
        "time_per": "call",
        "counter_hz": hz,
        "core_per_counter": analysis.ratio,
    }
    labels = analysis.labels + analysis.bound_labels
    busy = {id(c.run): c.busy for c in analysis.bench}
    benchmarks = []
    for family, label in enumerate(labels):
        for instance, n in enumerate(analysis.sizes):
            name = f"{label}/{n}"
            cell = analysis.cells[label, n]
            if cell.estimate is None:
                continue
            runs = cell.used
            common = {"family_index": family, "per_family_instance_index": instance,
                      "run_name": name, "repetitions": len(runs), "threads": 1, "time_unit": "ns"}
            for k, r in enumerate(runs):
                t = _ns(r.med, n, hz)
                benchmarks.append(dict(
                    common, name=name, run_type="iteration", repetition_index=k,
                    iterations=r.R, real_time=t, cpu_time=t, cycles_per_element=r.med,
                    busy=int(busy[id(r)]), probe_load=r.readings.get("load", 0.0)))
            t = _ns(cell.estimate, n, hz)
            median = dict(common, name=f"{name}_median", run_type="aggregate",
                          aggregate_name="median", aggregate_unit="time", iterations=len(runs),
                          real_time=t, cpu_time=t, cycles_per_element=cell.estimate,
                          quiet_runs=cell.quiet_runs)
            if cell.lower is not None:
                median.update(lower_ns=_ns(cell.lower, n, hz), upper_ns=_ns(cell.upper, n, hz))
            benchmarks.append(median)
    return {"context": context, "benchmarks": benchmarks}


def write(analysis, path):
    doc = document(analysis)
    if doc is None:
        return Skipped("the counter's rate is unknown: no time to give")
    write_json(path, doc, sort_keys=False)  # in the library's order
    return None
