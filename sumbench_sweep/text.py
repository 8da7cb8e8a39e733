"""Text from outside the sweep, as it may be shown: labels, paths and the
strings of a results folder reach a terminal, a CSV file and gnuplot's
script, where a line end or an escape sequence would act rather than show."""

import unicodedata

from . import Usage


def _unsafe(c):
    return unicodedata.category(c) in ("Cc", "Cs")


def shown(text):
    """text on one line: its line ends, escapes and bytes that are not UTF-8
    written as Python escapes, the rest as it is."""
    return "".join(repr(c)[1:-1] if _unsafe(c) else c for c in str(text))


def problem(text):
    """Why text cannot be a label, a path or a string of a results folder,
    or None."""
    if not isinstance(text, str):
        return "not text"
    if any(unicodedata.category(c) == "Cs" for c in text):
        return "holds bytes that are not UTF-8"
    if any(unicodedata.category(c) == "Cc" for c in text):
        return "holds a control character"
    return None


def checked(text, what):
    """text, or a Usage naming what it is and why it cannot be used."""
    why = problem(text)
    if why:
        raise Usage(f"{what} {shown(text)}: {why}")
    return text
