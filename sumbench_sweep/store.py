"""Where a sweep's records live: its results folder, the latest one, and the
quiet baselines kept from earlier sweeps on this machine."""

import datetime
import fcntl
import itertools
import math
import os
import stat

from . import Usage
from .meta_json import Meta, upgrade
from .runs_csv import read_runs
from .text import problem, shown
from .typed import read_json, write_json

DEFAULT_BASE = "sweep-out"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def new_folder(out):
    """Creates the sweep's folder, out or a new one in DEFAULT_BASE, and
    returns (path, the default base or None, whether the sweep made it). A
    new one is made atomically: two sweeps started in the same second take
    two folders."""
    if out is not None:
        if out == "":
            raise Usage("--out: an empty folder name")
        if os.path.exists(out) and not os.path.isdir(out):
            raise Usage(f"--out {out}: not a folder")
        if os.path.isdir(out) and os.listdir(out):
            raise Usage(f"--out {out}: the folder is not empty; results are never overwritten")
        made = not os.path.isdir(out)
        try:
            os.makedirs(out, exist_ok=True)
        except OSError as error:
            raise Usage(f"--out {out}: cannot create it: {error.strerror}") from None
        return out, None, made
    stamp = utc_now().strftime("%Y-%m-%dT%H-%M-%SZ")
    try:
        os.makedirs(DEFAULT_BASE, exist_ok=True)
        for k in itertools.count(1):
            path = os.path.join(DEFAULT_BASE, stamp if k == 1 else f"{stamp}-{k}")
            try:
                os.mkdir(path)
                return path, DEFAULT_BASE, True
            except FileExistsError:
                continue
    except OSError as error:
        raise Usage(f"{DEFAULT_BASE}: cannot create a results folder in it: "
                    f"{error.strerror}") from None


def abandon(folder, made):
    """Takes back a folder whose records could not even begin (a full disk):
    the records' files, and the folder where the sweep made it, so that the
    same command, run again, can use it."""
    for name in os.listdir(folder):
        if name in ("runs.csv", "meta.json") or name.startswith(".meta.json."):
            try:
                os.remove(os.path.join(folder, name))
            except OSError:
                pass
    if made:
        try:
            os.rmdir(folder)
        except OSError:
            pass


def point_latest(base, folder):
    """base/latest -> folder, replaced atomically; returns None, or why not.
    A latest that is not a symbolic link is somebody's: it stays."""
    link = os.path.join(base, "latest")
    if os.path.lexists(link) and not os.path.islink(link):
        return f"{link} is not a symbolic link: left alone, not pointed at {folder}"
    temporary = f"{link}.part-{os.getpid()}"
    try:
        os.symlink(os.path.basename(folder), temporary)
        os.replace(temporary, link)
    except OSError as error:
        if os.path.islink(temporary):
            os.remove(temporary)
        return f"cannot point {link} at {folder}: {error.strerror}"
    return None


def write_meta(folder, meta):
    write_json(os.path.join(folder, "meta.json"), meta.to_json())


def load(folder):
    """(Meta, [Run], notes) of a results folder, from this sweep or an older
    one; a Usage, one line, where it is not one or is damaged."""
    if not os.path.isdir(folder):
        raise Usage(f"{shown(folder)}: not a folder")
    path = os.path.join(folder, "meta.json")
    for name in ("meta.json", "runs.csv"):
        regular_file(os.path.join(folder, name))
    try:
        meta = Meta.from_json(read_json(path))
        runs, notes = read_runs(os.path.join(folder, "runs.csv"))
    except OSError as error:
        raise Usage(f"{shown(folder)} is not a results folder of the sweep: "
                    f"{shown(error.filename)}: {error.strerror}") from None
    except (ValueError, RecursionError) as error:
        # JSON that does not parse, or meta.json's fields (Malformed).
        raise Usage(f"{shown(path)}: {shown(error)}") from None
    known = {p.label for p in meta.programs}
    strays = sorted({r.label for r in runs if r.kind == "bench" and r.label not in known})
    if strays:
        count = sum(r.kind == "bench" and r.label not in known for r in runs)
        notes.append(f"{shown(folder)}: {count} runs of labels that no program of meta.json has "
                     f"({', '.join(map(shown, strays))}): left out")
    return upgrade(meta, runs), runs, notes


# Larger than any sweep writes (a cell of 16,000 runs is 5 MiB of runs.csv):
# a file this large is not a sweep's.
LARGEST = 1 << 30


def regular_file(path):
    """A Usage where path is not a regular file of a sweep's size: a device
    (a link to /dev/zero) would be read forever, a FIFO would hang."""
    try:
        st = os.stat(path)
    except OSError:
        return  # said when it is read
    if not stat.S_ISREG(st.st_mode):
        raise Usage(f"{shown(path)}: not a regular file")
    if st.st_size > LARGEST:
        raise Usage(f"{shown(path)}: {st.st_size} bytes, larger than any sweep writes")


def baselines_file():
    """Where the quiet baselines of earlier sweeps are kept, one per machine,
    in core cycles per float (busy.load_reading)."""
    # A relative XDG_CACHE_HOME is no place at all, and the XDG base-directory
    # rules say to ignore it: it would put the file in whatever folder the
    # sweep runs in.
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "sumbench", "quiet-baselines.json")


def machine_key(facts):
    """The key of a meta_json.Facts' kept baseline: its host and processor,
    since one processor model reads otherwise in another host."""
    return (f"{facts.host}: {facts.model} (family {facts.family}, model {facts.cpu_model}), "
            f"{facts.cores} CPUs")


def _kept():
    """{key: {"value": float, "from": text}} of the kept file, {} without
    one; an OSError or ValueError where it cannot be read or is damaged."""
    try:
        data = read_json(baselines_file())
    except FileNotFoundError:
        return {}
    except RecursionError:
        raise ValueError("nested too deep") from None
    if not isinstance(data, dict):
        raise ValueError("not an object")
    for key, entry in data.items():
        value = entry.get("value") if isinstance(entry, dict) else None
        if (not isinstance(value, float) or not math.isfinite(value) or value <= 0 or
                problem(entry.get("from"))):
            raise ValueError(f"{shown(key)}: not a value above 0 and where it came from")
    return data


def _set_aside(error):
    """Moves an unreadable kept file out of the way; says so."""
    path = baselines_file()
    why = shown(getattr(error, "strerror", None) or error)
    try:
        os.replace(path, path + ".unreadable")
    except OSError as failed:
        return f"the kept baselines in {path} cannot be read ({why}) nor set aside ({failed.strerror})"
    return f"the kept baselines in {path} cannot be read ({why}): set aside as {path}.unreadable"


def kept_baseline(facts):
    """(value, where it came from, note) of the baseline kept for the machine
    of a meta_json.Facts; (None, None, note) where none is, the note saying
    why where there is one."""
    try:
        entry = _kept().get(machine_key(facts))
    except (OSError, ValueError) as error:
        return None, None, _set_aside(error)
    return (entry["value"], entry["from"], None) if entry else (None, None, None)


def keep_baseline(facts, value, source):
    """Keeps value, from source, for later sweeps on this machine, in place of
    what was kept; returns None, or why not, which loses nothing of the sweep.
    Sweeps that end together take turns, under a lock on the file beside it:
    each reads what the other kept before it writes."""
    if not value:
        return None
    note = None
    try:
        os.makedirs(os.path.dirname(baselines_file()), exist_ok=True)
        with open(baselines_file() + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                kept = _kept()
            except (OSError, ValueError) as error:
                note, kept = _set_aside(error), {}
            kept[machine_key(facts)] = {"value": value, "from": source}
            write_json(baselines_file(), kept)
    except OSError as error:
        return f"cannot keep the probe's baseline in {baselines_file()}: {error.strerror}"
    return note
