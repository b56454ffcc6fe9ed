#!/usr/bin/env python3
"""The service's costs as a run and a workspace grow, for two builds of the
module side by side in one sitting: bench/service_step_bench.py (one manual
run whose event feed is taken to --large events against one at --small: a
step's wall time and bytes read, GET /runs/{id}, /state,
/events?after_sequence=<last>, /optimizer-events?after_sequence=<last>, one
WebSocket poll) and bench/service_reads_bench.py (the read routes of a small
and a large finished run, and GET /runs?limit=20 on workspaces of 10 and of
--runs finished runs), each run once per build, the builds in turn.

    PYTHONPATH=build/dev/python python3 bench/service_costs_compare.py \\
        --before DIR [--after build/dev/python] [--rounds 1] [--step-reps 9] [--reads-reps 15]
        [--skip-step | --skip-reads]

DIR is a copy of another build's build/dev/python (the base's), so that the
two modules are measured on the same machine at the same time. Reported: for
every figure its large / small ratio under each build (target: at most 1.5)
and the after / before ratio of the large figure. With --rounds above one the
pair of builds is measured again and each ratio is the median of the rounds,
for a loaded machine.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent


def run(script, module_dir, extra, out):
    command = [sys.executable, str(BENCH / script), "--module-dir", str(module_dir),
               "--json", str(out), *extra]
    print("$", " ".join(command), flush=True)
    subprocess.run(command, check=True, cwd=ROOT)
    return json.loads(out.read_text())


def step_rows(medians):
    rows = {}
    for key, figure in medians["figures"].items():
        rows[figure["label"]] = (figure["small"], figure["large"])
    return rows


def reads_rows(medians):
    rows = {}
    for label, figure in medians.items():
        rows[label] = (figure["small"], figure["large"])
        rows[label + " (answer bytes)"] = (figure["small_bytes"], figure["large_bytes"])
    return rows


def ratio(pair):
    small, large = pair
    return large / small if small else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, default=ROOT / "build" / "dev" / "python")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--step-reps", type=int, default=9)
    parser.add_argument("--reads-reps", type=int, default=15)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--large", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5000)
    parser.add_argument("--skip-reads", action="store_true")
    parser.add_argument("--skip-step", action="store_true")
    args = parser.parse_args()

    builds = {"before": args.before.resolve(), "after": args.after.resolve()}
    rounds = {name: [] for name in builds}
    with tempfile.TemporaryDirectory(prefix="service-costs-") as scratch:
        out = Path(scratch) / "medians.json"
        for _ in range(args.rounds):
            for name, module_dir in builds.items():
                rows = {}
                if not args.skip_step:
                    rows.update(step_rows(run("service_step_bench.py", module_dir,
                                              ["--reps", str(args.step_reps),
                                               "--small", str(args.small),
                                               "--large", str(args.large)], out)))
                if not args.skip_reads:
                    rows.update(reads_rows(run("service_reads_bench.py", module_dir,
                                               ["--reps", str(args.reads_reps),
                                                "--runs", str(args.runs)], out)))
                rounds[name].append(rows)

    labels = list(rounds["before"][0])
    print()
    print(f"{'figure':<44}{'before large/small':>20}{'after large/small':>19}"
          f"{'after/before (large)':>22}")
    for label in labels:
        before = statistics.median(ratio(r[label]) for r in rounds["before"])
        after = statistics.median(ratio(r[label]) for r in rounds["after"])
        change = statistics.median(
            a[label][1] / b[label][1] if b[label][1] else float("nan")
            for a, b in zip(rounds["after"], rounds["before"]))
        print(f"{label:<44}{before:>19.2f}x{after:>18.2f}x{change:>21.2f}x")


if __name__ == "__main__":
    main()
