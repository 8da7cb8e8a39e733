"""The tables a reader reads: the header, each cell's cost, its efficiency
against its bound, and the accuracy of its sum. The sweep prints them, and
keeps them in tables.txt."""

from .. import bounds, busy, machine, marks, schedule, sums
from ..meta_json import LOAD_UNITS
from ..units import human, level, matrix_bytes

FILE = "tables.txt"
WHAT = "the tables, as printed"


def write(analysis, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines(analysis)))


def lines(analysis):
    """The sweep's report as lines: the same from a live sweep and from its folder."""
    return (header(analysis) + [""] + cost_table(analysis) + [""] + efficiency_table(analysis) +
            [""] + error_table(analysis))


def format_table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.rjust(w) for cell, w in zip(row, widths)) for row in rows]


def busy_lines(analysis):
    """How many runs were busy and why, what they cost, what quiet is, and
    which estimates are of quiet runs."""
    quiet, far = analysis.rule.quiet_load, analysis.rule.far
    good = [c for c in analysis.bench if c.run.ok]
    why = [c.why for c in good]
    if quiet is None and not any(why):
        return ["busy runs: unknown (no probe readings): every run counts as quiet"]
    parts = []
    if quiet is not None:
        text = (f"{why.count('load')} read the load probe over {busy.BUSY:.0%} above quiet "
                f"({quiet:.4f} {LOAD_UNITS[analysis.rule.unit]})")
        excess = [c.excess for c in good if c.why == "load"]
        parts.append(text + (f", at most +{max(excess):.0%}" if excess else ""))
    if far is not None:
        beyond = analysis.rule.far_beyond
        parts.append(f"{why.count('far')} the probe of the memory side over "
                     f"{busy.BUSY_FAR:.0%} above quiet ({far:.4f} counter cycles per float)" +
                     (f", of the runs whose matrix is over {human(beyond)}" if beyond else ""))
    if "clock" in why:
        parts.append(f"{why.count('clock')} the probe's two clock chains more than "
                     f"{busy.RATIO_AGREEMENT:.0%} apart")
    if "cpu" in why:
        parts.append(f"{why.count('cpu')} lost their CPU to another task for over "
                     f"{busy.LOST:.0%} of their time")
    count = len(why) - why.count(None)
    line = (f"busy runs: {count} of {len(good)} ({count / len(good):.0%}), kept out of every "
            "estimate that has enough quiet runs: " + "; ".join(parts) if good else
            "busy runs: none ran")
    again = sum(c.run.attempt > 1 for c in good)
    if again:
        line += f"; {again} runs again, of the cells cheapest to clear of the marks b and ~"
    lines = [line] + busy_cost(analysis, good)
    return lines + ([quiet_line(analysis)] if quiet is not None else [])


def busy_cost(analysis, good):
    """What the busy runs cost over their cells' quiet estimates, and which
    estimates are not of quiet runs alone."""
    cells = analysis.cells
    few = [c for c in cells.values() if marks.FEW_QUIET in c.marks]
    over = sorted(c.run.med / cells[key].estimate - 1 for c in good if c.busy
                  for key in [(c.run.label, c.run.n)]
                  if key in cells and cells[key].estimate and marks.FEW_QUIET not in cells[key].marks)
    lines = []
    if over:
        lines.append(f"the busy runs cost {busy.quantile(over, 0.5):+.0%} against their cells' "
                     f"estimates (median; the middle half from {busy.quantile(over, 0.25):+.0%} "
                     f"to {busy.quantile(over, 0.75):+.0%})")
    estimated = sum(c.estimate is not None for c in cells.values())
    if estimated:
        lines.append("every estimate is of quiet runs" + (
            f" but the {len(few)} marked b" if few else ""))
    return lines


def quiet_line(analysis):
    """Where the quiet reading comes from."""
    b = analysis.baseline
    source = analysis.meta.machine.kept_from or "an earlier sweep"
    ours = f"this sweep's {busy.BASELINE_QUANTILE:.0%} quantile of the load probe"
    if b.source == "kept":
        return (f"quiet: kept from {source}, below {ours} ({b.ours:.5g}); "
                "--forget-baseline starts again")
    if b.source == "not taken":
        return (f"quiet: {ours}; the {b.kept:.4f} kept from {source} was not taken: "
                f"fewer than {busy.KEPT_QUIET:.0%} of the runs read quiet against it")
    if analysis.meta.sweep.options.forget_baseline:
        return f"quiet: {ours}; the kept one forgotten (--forget-baseline)"
    return f"quiet: {ours}"


def clock_text(analysis):
    p = analysis.parameters
    if analysis.ratio:
        low, high = analysis.ratio_range
        return (f"core clock / counter = {analysis.ratio:.3f} (the runs' middle 80% from "
                f"{low:.3f} to {high:.3f})")
    if p.get("ratio") and p.get("ratio_imul"):
        return (f"core clock / counter unknown: the add chain reads {p['ratio']:.3f}, the "
                f"multiply chain {p['ratio_imul']:.3f}")
    if p.get("ratio"):
        return (f"core clock / counter unknown: no multiply chain to check the add chain's "
                f"{p['ratio']:.3f} against")
    return "core clock / counter unknown (no probe readings)"


def header(analysis):
    meta = analysis.meta
    facts = meta.machine
    cpu = facts.model
    if facts.family is not None:
        cpu += f" (family {facts.family}, model {facts.cpu_model})"
    lines = [f"machine: {cpu}, {facts.cores} cores"]
    compilers = {}
    for program in meta.programs:
        compilers.setdefault(program.compiler, []).append(program.label)
    if len(compilers) == 1:
        lines.append(f"compiler: {next(iter(compilers))}")
    else:
        lines += [f"compiler: {', '.join(labels)}: {c}" for c, labels in compilers.items()]
    rate = f"{facts.counter_hz / 1e9:.3f} GHz" if facts.counter_hz else "rate unknown"
    step = f"in steps of {analysis.step:g}" if analysis.step else "step unknown"
    lines.append(f"counter: {rate} {step}; {clock_text(analysis)}")
    lines.append("caches, as the system reports them (a virtual machine's share is unknown): " +
                 (", ".join(f"{name} {human(size)}" for name, size in facts.caches) or "unknown"))
    timer = analysis.timer
    lines.append("timer cost per call (counter cycles, n = 1): " +
                 (", ".join(f"{label} {timer[label]:.0f}" for label in meta.labels
                            if label in timer) or "unknown"))
    options = meta.sweep.options
    cpus = f"on CPU {options.pin}" if options.pin is not None else "the CPUs in turn"
    planned = [p.rounds for p in meta.plans if p.rounds]
    rounds = f"{options.rounds} rounds"
    if planned and min(planned) < max(planned):
        rounds = (f"{min(planned)} to {max(planned)} rounds a cell, the most to the sizes whose "
                  "runs cost least, spread evenly over the sweep")
    elif planned:
        rounds = f"{max(planned)} rounds"
    lines.append(f"schedule: {rounds}, in an order shuffled from --seed {options.seed}; each run "
                 f"with its probe on one CPU, {cpus}")
    if options.repetitions:
        lines.append(f"repetitions: R = {options.repetitions} for every cell, as asked")
    elif meta.plans:
        passes = options.warm_passes or schedule.WARM_PASSES
        lines.append(f"repetitions: per cell from a pilot run, R untimed calls (at least {passes} "
                     f"passes over the matrix, or {schedule.WARM_SECONDS:g} s of calls but "
                     f"{schedule.MIN_WARM}), then R timed ones summing "
                     f"{schedule.ELEMENTS_PER_RUN:,} elements, or {schedule.MAX_REPETITIONS:,} "
                     "calls")
    lines += busy_lines(analysis)
    if meta.sweep.incomplete:
        lines.append(f"INCOMPLETE: {meta.sweep.incomplete}; the tables hold what ran")
    return lines


def cell_text(cell):
    if cell.estimate is None:
        return "failed" if cell.failed else "-"
    estimate = f"{cell.estimate:.3f}"
    if cell.half_width is not None:
        estimate += f" ±{cell.half_width:.1%}"
    if not cell.modes:
        return estimate + marks.text(cell)
    return (" -> " if cell.regimes else " | ").join(
        estimate if i == cell.mode else f"{m.median:.3f} ({m.share:.0%})"
        for i, m in enumerate(cell.modes)) + marks.text(cell)


def cost_table(analysis):
    cells = analysis.cells
    labels = analysis.labels + analysis.bound_labels
    rows = [["n", "size", "in"] + labels]
    for n in analysis.sizes:
        rows.append([str(n), human(matrix_bytes(n)), level(n, analysis.caches)] +
                    [cell_text(cells[label, n]) for label in labels])
    lines = ["median counter cycles per element, the steady cost after R untimed calls: the median "
             "of the quiet runs' med lines, and the distance to the farther end of its 95% interval"]
    lines += format_table(rows)
    if any(c.modes and not c.regimes for c in cells.values()):
        lines.append("a | b (share): the runs fall into separated modes; the estimate (with "
                     "its ±) is the fastest mode with enough runs for an interval, as interference "
                     "only slows a run")
    used = [m for m in marks.MARKS if any(m in c.marks for c in cells.values())]
    lines += [m.legend for m in used]
    marked = sum(1 for c in cells.values() if c.marks)
    counts = ", ".join(f"{m.letter} {sum(1 for c in cells.values() if m in c.marks)}"
                       for m in used)
    lines.append(f"marked: {marked} of {len(cells)} cells" + (f" ({counts})" if used else ""))
    return lines


def efficiency_text(cell):
    if cell.efficiency is None:
        return "-"
    text = f"{cell.efficiency:.2f}"
    if cell.efficiency_lower is not None:
        reach = max(cell.efficiency_upper - cell.efficiency,
                    cell.efficiency - cell.efficiency_lower) / cell.efficiency
        text += f" ±{reach:.0%}"
    nearest = bounds.LIMIT[cell.nearest].letter if cell.nearest else ""
    return f"{text} {bounds.LIMIT[cell.limit].letter}{nearest}"


def efficiency_table(analysis):
    cells = analysis.cells
    rows = [["n", "in"] + analysis.labels]
    for n in analysis.sizes:
        rows.append([str(n), level(n, analysis.caches)] +
                    [efficiency_text(cells[label, n]) for label in analysis.labels])
    lines = ["efficiency: the bound of the order over the cost, run by run, each run's bound from "
             "the references run beside it and the probe's readings over the runs of the estimate "
             "(their medians, below): the median of these ratios, the distance to the farther end "
             "of its 95% interval, and the limit that binds most runs (1.00 is at the bound)"]
    lines += format_table(rows)
    used = {c.limit for c in cells.values() if c.efficiency is not None}
    lines += [f"{limit.letter} {limit.meaning}" for limit in bounds.LIMITS if limit.key in used]
    lines.append("Above 1.00 the kernel beat its bound: the counter is read without a fence, so "
                 "the last additions of a call may still run after the second reading.")
    why_not = sorted({c.no_bound for c in cells.values() if c.no_bound})
    lines += [f"- no bound: {why}" for why in why_not]
    return lines + machine_lines(analysis)


def machine_lines(analysis):
    """The readings the bounds took, and what they stand for."""
    p = analysis.parameters
    used = [r for r in machine.READINGS if r.models and r.name in p]
    if not used:
        return []
    lines = ["machine, the probe's readings over the quiet runs (median, counter cycles):"]
    lines += [f"  {r.name} {p[r.name]:.4g} {r.unit}: {r.meaning}" for r in used]
    places = analysis.meta.machine.malloc_places
    if places:
        lines.append("  the matrix's address modulo 64: " +
                     ", ".join(f"{mu} from n = {n}" for n, mu in _changes(places)))
    for mu, found in sorted(analysis.meta.machine.moved_places.items()):
        astray = {n: at for n, at in found.items() if at != mu}
        lines.append(f"  --placement {mu}: " + (
            "the matrix there at every n" if not astray else
            "the matrix elsewhere: " + ", ".join(f"{at} at n = {n}" for n, at in astray.items())))
    return lines


def _changes(placement):
    """[(n, value)] where the value changes, n ascending."""
    out = []
    for n, mu in sorted(placement.items()):
        if not out or out[-1][1] != mu:
            out.append((n, mu))
    return out


def error_table(analysis):
    if analysis.meta.reference is None:
        return ["relative error: no reference program (sumbench_double in the build)"]
    errors = analysis.errors
    missing = [n for n in analysis.sizes if n not in sums.reference_sums(analysis.runs)]
    rows = [["n"] + analysis.labels]
    for n in analysis.sizes:
        rows.append([str(n)] + ["-" if errors[label, n] is None else f"{errors[label, n]:.1e}"
                                for label in analysis.labels])
    lines = ["relative error of the printed sum against the double-precision sum"]
    lines += format_table(rows)
    if missing:
        lines.append("- no sum to compare: the program or the reference failed at that n "
                     f"(no reference sum at n = {', '.join(map(str, missing))})")
    return lines
