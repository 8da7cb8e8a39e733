"""Where a sweep's records live: its results folder, the latest one, and the
quiet baselines kept from earlier sweeps on this machine."""

import datetime
import os

from . import Usage, machine
from .records import Meta, read_json, read_runs, write_json
from .text import shown

DEFAULT_BASE = "sweep-out"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def new_folder(out):
    """Creates the sweep's folder, out or a new one in DEFAULT_BASE; returns
    (path, the default base or None)."""
    if out is not None:
        path = out
        if path == "":
            raise Usage("--out: an empty folder name")
        if os.path.exists(path) and not os.path.isdir(path):
            raise Usage(f"--out {path}: not a folder")
        if os.path.isdir(path) and os.listdir(path):
            raise Usage(f"--out {path}: the folder is not empty; results are never overwritten")
        base = None
    else:
        base = DEFAULT_BASE
        stamp = utc_now().strftime("%Y-%m-%dT%H-%M-%SZ")
        path, k = os.path.join(base, stamp), 1
        while os.path.exists(path):
            k += 1
            path = os.path.join(base, f"{stamp}-{k}")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Usage(f"--out {path}: cannot create it: {error.strerror}") from None
    return path, base


def point_latest(base, folder):
    """base/latest -> folder, replaced atomically."""
    link = os.path.join(base, "latest")
    temporary = link + ".part"
    if os.path.lexists(temporary):
        os.remove(temporary)
    os.symlink(os.path.basename(folder), temporary)
    os.replace(temporary, link)


def write_meta(folder, meta):
    write_json(os.path.join(folder, "meta.json"), meta.to_json())


def load(folder):
    """(Meta, [Run], notes) of a results folder, from this sweep or an older
    one; a Usage, one line, where it is not one or is damaged."""
    if not os.path.isdir(folder):
        raise Usage(f"{shown(folder)}: not a folder")
    path = os.path.join(folder, "meta.json")
    try:
        meta = Meta.from_json(read_json(path))
        runs, notes = read_runs(os.path.join(folder, "runs.csv"))
    except OSError as error:
        raise Usage(f"{shown(folder)} is not a results folder of the sweep: "
                    f"{shown(error.filename)}: {error.strerror}") from None
    except (ValueError, RecursionError) as error:
        # JSON that does not parse, or meta.json's fields (Malformed).
        raise Usage(f"{shown(path)}: {shown(error)}") from None
    return meta, runs, notes


def baselines_file():
    """Where the quiet baselines of earlier sweeps are kept, one per machine,
    in core cycles per float (summary.load)."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "sumbench", "load-baselines.json")


def machine_key():
    facts = machine.cpu_facts()
    return f"{facts['model']} family {facts['family']} model {facts['cpu_model']}"


def kept_baseline():
    """The lowest quiet baseline kept from earlier sweeps on this machine, or None."""
    try:
        return read_json(baselines_file()).get(machine_key())
    except (OSError, ValueError, AttributeError):
        return None


def keep_baseline(value):
    """Keeps the lowest quiet baseline seen on this machine; returns None, or
    why it could not, which loses nothing of the sweep."""
    if not value:
        return None
    try:
        kept = read_json(baselines_file())
    except (OSError, ValueError):
        kept = {}
    key = machine_key()
    if key in kept and kept[key] <= value:
        return None
    kept[key] = value
    try:
        os.makedirs(os.path.dirname(baselines_file()), exist_ok=True)
        write_json(baselines_file(), kept)
    except OSError as error:
        return f"cannot keep the probe's baseline in {baselines_file()}: {error.strerror}"
    return None
