#!/usr/bin/env python3
"""Reads the includes of src/gepa/ and reports those that run up the engine's stack.

The engine is layered: the run state (run.hpp and run/: context, cursor
segments, restore, checkpoints, transitions; the run's projections; the
pipeline state's derived fields) at the bottom, the stages of a step above it
(pipeline, pending jobs, evaluation, finalisation, ...), the driver that
steps the run above every stage (driver.hpp and driver/), and the service on
top. An include may run down or sideways, never up:

  stage -> driver       a stage calls back into what calls it
  run state -> stage    the state every stage stands on stands on a stage
  run state -> driver

(and likewise into the service from below it). The engine's records (engine/:
the cursor and the pipeline records it carries, the machines, scoring; the
pipeline's plan) sit under all of them and are not checked.

    python3 scripts/include_layers.py           # lists the includes that run up
    python3 scripts/include_layers.py --check   # the same, exit 1 if there is one
    python3 scripts/include_layers.py --layers  # the layer of every file
"""

import argparse
import fnmatch
import pathlib
import re
import sys

LAYERS = ("run state", "stage", "driver", "service")

STAGES = ("pipeline", "pending_jobs", "evaluation", "stage_finalization", "generation",
          "codex_app_server", "container_inputs", "finalisation", "runtime")

# Paths relative to src/, the first pattern that matches a file gives its
# layer; a file that matches none belongs to the records beneath every layer.
LAYER_OF = [
    ("gepa/driver.hpp", "driver"),
    ("gepa/driver/*", "driver"),
    ("gepa/run.hpp", "run state"),
    ("gepa/run/*", "run state"),
    ("gepa/run_projections.hpp", "run state"),
    ("gepa/run_projections/*", "run state"),
    # The pipeline's plan is read from the configuration alone.
    ("gepa/pipeline/plan.hpp", None),
    ("gepa/pipeline/plan.cpp", None),
    # The pipeline state's derived fields are refreshed by every store of the
    # run state.
    ("gepa/pipeline/cursor_state.hpp", "run state"),
    ("gepa/pipeline/refresh.cpp", "run state"),
    *[(f"gepa/{stage}.hpp", "stage") for stage in STAGES],
    *[(f"gepa/{stage}/*", "stage") for stage in STAGES],
    ("gepa/service.hpp", "service"),
    ("gepa/service/*", "service"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"(gepa/[^"]+)"')


def layer_of(path):
    for pattern, layer in LAYER_OF:
        if fnmatch.fnmatchcase(path, pattern):
            return layer
    return None


def rank(layer):
    return -1 if layer is None else LAYERS.index(layer)


def upward_includes(source_root):
    """(file, line number, included file, file's layer, included file's layer), in file order."""
    found = []
    files = sorted(p for p in (source_root / "gepa").rglob("*")
                   if p.suffix in (".cpp", ".hpp") and p.is_file())
    for file in files:
        path = file.relative_to(source_root).as_posix()
        layer = layer_of(path)
        if layer is None:
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            included_layer = layer_of(included)
            if rank(included_layer) > rank(layer):
                found.append((path, number, included, layer, included_layer))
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
            print(f"{layer_of(path) or 'records'}\t{path}")
        return 0
    by_kind = {}
    for path, number, included, layer, included_layer in found:
        by_kind.setdefault((layer, included_layer), []).append(f"{path}:{number}: {included}")
    for (layer, included_layer), lines in sorted(by_kind.items(),
                                                  key=lambda item: (rank(item[0][0]), rank(item[0][1]))):
        print(f"{layer} -> {included_layer} ({len(lines)})")
        for line in lines:
            print(f"  {line}")
    print(f"include_layers: {len(found)} include(s) run up the stack in {len(files)} files of src/gepa")
    return 1 if options.check and found else 0


if __name__ == "__main__":
    sys.exit(main())
