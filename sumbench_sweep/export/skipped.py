"""What an exporter returns where it writes nothing and that is no fault, and
what it raises where it cannot write its output."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Skipped:
    why: str  # a line: what is missing, and how to get it


class Failed(Exception):
    """An output that could not be written: the message says why, in a line."""
