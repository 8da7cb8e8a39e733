"""The sweep: measure, then analyse once, then export.

Measuring
  cli        the command line: options, and what to do with them
  builds     builds.json: the programs of a build (shared with tools/kernel_ab)
  store      the results folder: meta.json, runs.csv, latest, the kept
             baselines; an older folder brought up to this format
  session    the live sweep: pilot, rounds and re-runs, each run recorded as
             it ends; its runner, clock and machine are arguments
  schedule   what runs when: R and rounds per cell, the order of the runs,
             the time left
  measure    one process: its timeout, its output cap, its rusage, its five
             report lines
  machine    the machine's facts, the table of the probe's readings, and
             their medians over a sweep's runs
  progress   what the sweep says while it runs
Records, each field declared once with its reader
  runs_csv   runs.csv: a Run per process
  meta_json  meta.json: the options, programs, machine, plans; its format
  typed      JSON as typed dataclasses, and files written whole
  text       labels, paths and a folder's strings, as they may be shown
  units      sizes as a reader reads them
Analysing
  analysis   meta and runs to the sweep's analysis, once
  busy       which runs were busy and why, decided once for every run
  summary    classified runs to cells: estimates, intervals, modes
  stats      order statistics: a median's interval, modes, regimes in turn
  sums       each program's printed sum against the reference's
  marks      the table of the marks a cell can carry
  bounds     the least cost of each order on this machine
Exporting
  export/    one module per output, listed in export/__init__.py
"""


class Usage(Exception):
    """A bad command line or a folder that cannot be used: exit status 2."""
