"""The sweep: measure, then analyse once, then export.

Measuring
  cli        the command line: options, and what to do with them
  builds     builds.json: the programs of a build (shared with tools/kernel_ab)
  store      the results folder: meta.json, runs.csv, latest, the kept baselines
  session    the live sweep: pilot, rounds and re-runs, each run recorded as it ends
  schedule   what runs when: R and rounds per cell, the order of the runs
  measure    one process: its timeout, its output cap, its five report lines
  machine    the machine's facts, and the table of the probe's readings
  progress   what the sweep says while it runs
  records    the typed records: a run, the options, meta.json, each read
             against its format
  text       labels, paths and a folder's strings, as they may be shown
  units      sizes as a reader reads them
Analysing
  analysis   meta and runs to the sweep's analysis, once
  summary    runs to cells: estimates, intervals, modes
  marks      the table of the marks a cell can carry
  bounds     the least cost of each order on this machine
Exporting
  export/    one module per output, listed in export/__init__.py
"""


class Usage(Exception):
    """A bad command line or a folder that cannot be used: exit status 2."""
