#!/usr/bin/env python3
"""Reads the includes of src/gepa/ and reports those that run up the engine's stack.

Every folder of src/gepa/ is one layer, and the folders are in one total
order, bottom to top (FOLDER_ORDER): a file may include its own folder, any
folder beneath it and the platform, never a folder beside or above it. A
header at the top, gepa/X.hpp, belongs to the folder X/. The order is total:
no two folders share a rank, so of two folders only the upper one may
include the lower.

  machines           the engine's records beneath every layer, in three
  engine             folders: the state machines; the record families,
  planner            scoring, frontier, version and the pipeline's plan; the
                     run cursor and the pipeline records it carries. A
                     records file includes records and the platform only
  run                the run state every stage stands on: context, cursor
                     segments, restore, checkpoints, transitions, the run's
                     projections, the pipeline state's derived fields, the
                     minibatch sample, the run index and its step lock
  codex_app_server   the proposer, its evidence workspace and reviewers
  runtime            runtime effects, their dispatch and execution, and the
                     runtime-job lifecycle with its transactions
  container_inputs   the task container's inputs and the step's resources
  finalisation       terminal finalisation
  evaluation         candidate evaluation, its planning and the stage
                     finalization it ends in
  generation         the generation loop and the proposer job it plans
  pending_jobs       pending runtime jobs and the consumers of their outcomes
  serial_step        the serial mode's step
  pipeline           the asynchronous pipeline's scheduler
  driver             what steps a run through the stages
  service            the service on top

A folder that is not in the order is reported too, so a new folder is given
its place before it is used.

    python3 scripts/include_layers.py           # lists the includes that run up
    python3 scripts/include_layers.py --check   # the same, exit 1 if there is one
    python3 scripts/include_layers.py --layers  # the layer of every file
"""

import argparse
import pathlib
import re
import sys

FOLDER_ORDER = (
    "machines",
    "engine",
    "planner",
    "run",
    "codex_app_server",
    "runtime",
    "container_inputs",
    "finalisation",
    "evaluation",
    "generation",
    "pending_jobs",
    "serial_step",
    "pipeline",
    "driver",
    "service",
)

INCLUDE = re.compile(r'^\s*#\s*include\s+"(gepa/[^"]+)"')


def folder_of(path):
    """The folder of a path relative to src/: gepa/X/... and gepa/X.hpp belong to X."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    name = parts[1]
    return name[:-len(".hpp")] if len(parts) == 2 and name.endswith(".hpp") else name


def rank(folder):
    """The folder's place in the order; None for a folder outside it."""
    return FOLDER_ORDER.index(folder) if folder in FOLDER_ORDER else None


def upward_includes(source_root):
    """(file, line number, included file, file's folder, included file's folder), in file order.

    An include into a folder outside the order, or from a file of one, is
    reported as well: it has no place to be checked against."""
    found = []
    files = sorted(p for p in (source_root / "gepa").rglob("*")
                   if p.suffix in (".cpp", ".hpp") and p.is_file())
    for file in files:
        path = file.relative_to(source_root).as_posix()
        folder = folder_of(path)
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            included_folder = folder_of(included)
            if included_folder == folder:
                continue
            here, there = rank(folder), rank(included_folder)
            if here is None or there is None or there > here:
                found.append((path, number, included, folder, included_folder))
    return found, files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when an include runs up the stack")
    parser.add_argument("--layers", action="store_true", help="print the layer of every file")
    parser.add_argument("--src", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"),
                        help="the source root holding gepa/ (default: this checkout's src)")
    options = parser.parse_args()
    source_root = pathlib.Path(options.src)
    found, files = upward_includes(source_root)
    if options.layers:
        for file in files:
            path = file.relative_to(source_root).as_posix()
            folder = folder_of(path)
            place = rank(folder)
            print(f"{'?' if place is None else place}\t{folder}\t{path}")
        return 0
    by_kind = {}
    for path, number, included, folder, included_folder in found:
        by_kind.setdefault((folder, included_folder), []).append(f"{path}:{number}: {included}")
    unplaced = len(FOLDER_ORDER)
    for (folder, included_folder), lines in sorted(
            by_kind.items(), key=lambda item: (rank(item[0][0]) if rank(item[0][0]) is not None else unplaced,
                                               item[0][0], item[0][1])):
        note = "" if rank(folder) is not None and rank(included_folder) is not None else \
            " (a folder outside the order)"
        print(f"{folder} -> {included_folder}{note} ({len(lines)})")
        for line in lines:
            print(f"  {line}")
    print(f"include_layers: {len(found)} include(s) run up the stack in {len(files)} files of src/gepa")
    return 1 if options.check and found else 0


if __name__ == "__main__":
    sys.exit(main())
