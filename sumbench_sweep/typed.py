"""JSON as typed records: a dataclass read from a JSON object field by field,
each against the type it is declared with, and JSON written whole or not at
all. meta.json and builds.json are read here."""

import dataclasses
import json
import math
import os
import tempfile
import types
import typing

from .text import problem, shown


class Malformed(ValueError):
    """A record that is not of its format: says where, and why."""


_KIND_NAMES = {bool: "true or false", str: "text", int: "a whole number", float: "a number",
               list: "a list", dict: "an object"}


def scalar(value, kind, where):
    """value as a field of type kind, or Malformed: JSON's numbers and text
    as the dataclasses take them."""
    if kind is float and isinstance(value, int) and not isinstance(value, bool):
        value = float(value)
    if not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
        raise Malformed(f"{where}: not {_KIND_NAMES[kind]}")
    if kind is float and not math.isfinite(value):
        raise Malformed(f"{where}: not a finite number")
    if kind is str and problem(value):
        raise Malformed(f"{where}: {problem(value)}")
    return value


def _optional(kind):
    """The type T of `T | None`, or None where kind is not optional."""
    if typing.get_origin(kind) in (typing.Union, types.UnionType):
        others = [k for k in typing.get_args(kind) if k is not type(None)]
        return others[0] if len(others) == 1 else None
    return None


def value_of(data, kind, where):
    """data, read as a value of the declared type kind: a scalar, a
    dataclass, list[T], dict[K, V] (K int: keys written as text) or T | None."""
    inner = _optional(kind)
    if inner is not None:
        return None if data is None else value_of(data, inner, where)
    if dataclasses.is_dataclass(kind):
        return known(kind, data, where)
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is list:
        items = scalar(data, list, where)
        return [value_of(item, args[0], f"{where}[{i}]") for i, item in enumerate(items)]
    if origin is tuple:
        items = scalar(data, list, where)
        if len(items) != len(args):
            raise Malformed(f"{where}: not {len(args)} items")
        return [value_of(item, k, f"{where}[{i}]") for i, (item, k) in enumerate(zip(items, args))]
    if origin is dict:
        items = scalar(data, dict, where)
        return {_key(key, args[0], where): value_of(item, args[1], f"{where}.{shown(key)}")
                for key, item in items.items()}
    return scalar(data, kind, where)


def _key(text, kind, where):
    """A key of a JSON object, which is text, as the declared type."""
    if kind is int:
        try:
            return int(text)
        except ValueError:
            raise Malformed(f"{where} key {shown(text)}: not a whole number") from None
    return value_of(text, kind, f"{where} key")


def known(cls, data, where=None):
    """An instance of the dataclass cls from the JSON object data, found at
    where (None: the whole file): its known names, each field's default where
    data lacks it or holds null; a field of the wrong type, a required one
    missing, or one its metadata's check refuses, is Malformed."""
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise Malformed(f"{where}: not an object" if where else "not an object")
    hints = typing.get_type_hints(cls)
    values = {}
    for f in dataclasses.fields(cls):
        required = f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
        name = f"{where}.{f.name}" if where else f.name
        if data.get(f.name) is None:
            if required:
                raise Malformed(f"{name}: missing")
            continue
        value = value_of(data[f.name], hints[f.name], name)
        check = f.metadata.get("check")
        why = check(value) if check else None
        if why:
            # A check names the part of the value it refuses, or none.
            part, why = why if isinstance(why, tuple) else ("", why)
            raise Malformed(f"{name}{part}: {why}")
        values[f.name] = value
    return cls(**values)


def to_json(record):
    """A dataclass as JSON data: its fields by name, dict keys as text."""
    if dataclasses.is_dataclass(record):
        return {f.name: to_json(getattr(record, f.name)) for f in dataclasses.fields(record)}
    if isinstance(record, list):
        return [to_json(item) for item in record]
    if isinstance(record, dict):
        return {str(key): to_json(item) for key, item in record.items()}
    return record


def replace_whole(path, write):
    """Replaces path with the file that write(part) writes at the path part,
    atomically: a reader never sees half a file. part is made new in path's
    folder under a name of its own (never a link planted there, nor another
    writer's), and renamed over path with the permissions a new file gets,
    unless write returns something else than None: then path stays as it
    was. Returns what write returns."""
    folder, name = os.path.split(path)
    descriptor, part = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder or ".")
    os.close(descriptor)
    try:
        result = write(part)
        if result is None:
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(part, 0o666 & ~mask)
            os.replace(part, path)
            return None
    except BaseException:
        _remove(part)
        raise
    _remove(part)
    return result


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def write_json(path, data, sort_keys=True):
    """Replaces path with data, atomically."""
    def write(part):
        with open(part, "w", newline="", encoding="utf-8") as f:
            json.dump(data, f, indent=2, sort_keys=sort_keys)
            f.write("\n")
    replace_whole(path, write)


def read_json(path):
    with open(path, encoding="utf-8-sig") as f:
        return json.load(f)
