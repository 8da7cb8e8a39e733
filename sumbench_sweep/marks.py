"""The marks a cell can carry, and the only list of them: each with its letter,
its condition on the cell, what it means and what to do about it. The
legend, the count of marked cells, summary.csv's columns and the plot's title
come from here, in this order."""

import dataclasses
import typing

from . import schedule, summary


@dataclasses.dataclass(frozen=True)
class Mark:
    letter: str
    name: str  # summary.csv's column is mark_<name>: 1 where a cell carries it
    meaning: str
    remedy: str
    applies: typing.Callable  # (summary.Cell) -> bool
    short: str = ""  # a few words for the plot, where it shows the mark

    @property
    def legend(self):
        return f"{self.letter} {self.meaning}; {self.remedy}"


def _resolution(cell):
    return cell.step_share is not None and cell.step_share > 1 / summary.MIN_STEPS


def _timer(cell):
    return cell.timer_share is not None and cell.timer_share > summary.TIMER_SHARE


MARKS = (
    Mark("*", "failed",
         "failed in some runs (runs.csv says why): the estimate is of the runs that succeeded",
         "mend the program, then rerun", lambda c: c.failed > 0),
    Mark("b", "few_quiet",
         f"fewer than {summary.MIN_RUNS} quiet runs, too few for a 95% interval: the number and "
         "its interval are of all its runs, busy ones included, but those that lost their CPU",
         "rerun with a longer --budget, or on a quieter machine",
         lambda c: c.estimate is not None and c.quiet_runs < summary.MIN_RUNS),
    Mark("t", "regimes",
         "the cost moved from one level to another during the sweep, each held for a stretch "
         "(a -> b, in the order they came, with their shares): the estimate is the fastest "
         "with enough runs for an interval",
         "rerun on a quieter machine, and compare", lambda c: c.regimes),
    Mark("p", "cpus",
         "the runs on one CPU cost more than on another (see summary.csv's cpus): that CPU, or "
         "its core, is shared", "--pin the other CPU, or find what runs beside it",
         lambda c: c.cpus is not None),
    Mark("~", "wide",
         f"the 95% interval reaches more than {summary.WIDE:.0%} from the estimate",
         "rerun with a longer --budget, --pin a CPU, or on a quieter machine",
         lambda c: c.estimate is not None and (c.half_width is None or c.half_width > summary.WIDE)),
    Mark("s", "settling",
         f"settling: in most runs of fewer than {schedule.WARM_PASSES} untimed passes, the "
         f"timed calls' median lies over {summary.SETTLING:.0%} above their fastest, as when the "
         "matrix is still moving into the caches",
         "rerun with more --warm-passes",
         lambda c: c.settling is not None and c.settling > summary.SETTLING),
    Mark("r", "resolution",
         f"resolution: a call lasts fewer than {summary.MIN_STEPS} counter steps, so one step is "
         f"over {1 / summary.MIN_STEPS:.1%} of it", "read the larger n", _resolution),
    Mark("!", "timer",
         f"timer artefact: the fixed cost of a timed call is over {summary.TIMER_SHARE:.0%} of a "
         "call", "read the larger n", _timer,
         short=f"timer cost > {summary.TIMER_SHARE:.0%} of a call"),
)
MARK = {m.name: m for m in MARKS}
FEW_QUIET, WIDE, TIMER = MARK["few_quiet"], MARK["wide"], MARK["timer"]


def of(cell):
    """The marks a cell carries, in the table's order."""
    return [m for m in MARKS if m.applies(cell)]


def text(cell):
    return "".join(m.letter for m in cell.marks)
