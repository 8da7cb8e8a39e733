"""A build's table of builds (builds.json, written by CMake), and the programs
and tools the sweep takes from it; tools/kernel_ab reads its objects here too."""

import dataclasses
import os

from . import Usage, bounds
from .meta_json import Program
from .typed import known, read_json
from .text import checked


@dataclasses.dataclass(frozen=True)
class Build:
    build: str  # the row's name: its object library
    program: str
    path: str  # the program, absolute or relative to the current folder
    role: str  # kernel, reference, bound or user
    order: str | None = None
    module: str | None = None
    object: str | None = None  # the kernel object in a build folder (not once installed)


@dataclasses.dataclass(frozen=True)
class _Table:
    builds: list[Build] = dataclasses.field(default_factory=list)


def default_folder():
    """Installed, the sweep's own folder; in a checkout, build/ beside the package."""
    here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    if os.path.exists(os.path.join(here, "builds.json")):
        return here
    return os.path.join(here, "build")


def read(folder):
    """The builds of a build folder's builds.json (or an installed one's)."""
    path = os.path.join(folder, "builds.json")
    if not os.path.exists(path):
        raise Usage(f"{path} not found: build first (cmake -S . -B build && cmake --build build)")
    try:
        # Paths are relative to the file's folder, as installed.
        return [dataclasses.replace(build, path=os.path.normpath(os.path.join(folder, build.path)))
                for build in known(_Table, read_json(path)).builds]
    except (OSError, ValueError, AttributeError, RecursionError) as error:
        raise Usage(f"{path} cannot be read: {error}") from None


def read_or_none(folder):
    """The builds of a folder, or [] where it has none."""
    try:
        return read(folder)
    except Usage:
        return []


def check_program(path):
    if not os.path.exists(path):
        raise Usage(f"{path} not found: build first (cmake -S . -B build && cmake --build build)")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise Usage(f"{path} is not an executable program")
    return os.path.abspath(path)


def _wanted(items, builds, folder):
    """[(label, path)] of the program arguments: paths, program names of the
    build, or LABEL=PATH, split at the first = unless the whole names a file;
    without any, the build's kernel programs."""
    if not items:
        return [(b.program, b.path) for b in builds if b.role == "kernel"]
    def located(path):
        """A path, or a program name of the build as its path."""
        if os.sep in path or os.path.exists(path):
            return path
        named = [b.path for b in builds if b.program == path]
        if not named:
            raise Usage(f"{path}: no such file, nor a program of {folder}")
        return named[0]

    wanted = []
    for item in items:
        label, path = ("", item) if os.path.isfile(item) or "=" not in item else item.split("=", 1)
        if not label:
            path = located(item)
            label = os.path.basename(path)
        else:
            path = located(path)
        wanted.append((checked(label, "label"), checked(path, "program")))
    return wanted


def resolve(items, folder):
    """([Program] of the rounds, the compared ones and the bounds; the
    reference Program or None; {tool: path or None} of the probe, the
    launcher, the placement helper and the placement library) for the
    program arguments and the build folder."""
    builds = read(folder) if not items else read_or_none(folder)
    programs, seen = [], {}
    for label, path in _wanted(items, builds, folder):
        if label in seen:
            raise Usage(f"two programs are labelled {label}: {seen[label]} and {path}; "
                        f"name them LABEL=PATH")
        seen[label] = path
        programs.append(Program(label, check_program(path)))

    found = [b for b in builds if b.role == "reference"]
    reference = Program(found[0].program, check_program(found[0].path),
                        role="reference") if found else None
    # A program of a build has the order of additions that its table row
    # names, in the build's builds.json or in the one of its own folder.
    orders = {}
    for table in [builds] + [read_or_none(os.path.dirname(p.path)) for p in programs]:
        for b in table:
            orders.setdefault(os.path.realpath(b.path), b.order)
    for p in programs:
        p.order = orders.get(os.path.realpath(p.path))
    # The bound programs run beside the kernels whose orders they bound, and
    # only as bounds, even where named among them.
    needed = {order for p in programs for order in bounds.references(p.order)}
    for b in builds:
        if b.role != "bound":
            continue
        named = [p for p in programs if os.path.realpath(p.path) == os.path.realpath(b.path)]
        for p in named:
            p.role = "bound"
        if not named and b.order in needed:
            programs.append(Program(b.program, check_program(b.path), b.order, role="bound"))
    tools = {}
    for name in ("probe", "launch", "placement"):
        path = os.path.join(folder, name)
        tools[name] = check_program(path) if os.path.exists(path) else None
    shift = os.path.join(folder, "libsumbench_shift.so")
    tools["shift"] = os.path.abspath(shift) if os.path.isfile(shift) else None
    return programs, reference, tools
