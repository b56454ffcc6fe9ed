#!/usr/bin/env python3
"""How fast a service's worker slots finish tiny runs early in a workspace's
life and late in it: runs per second over the first and the last `--window`
of `--runs` runs, all in one workspace, one output directory and one GEPA
home (so they share the run registry, the run index and the disk guard's
root, as a long-lived service's runs do).

The service runs `--workers` slots. A feeder keeps `--queued` runs waiting,
so submissions cost the same all through; each run is the toy task's seed
evaluation (two train rows, one held-out row, no proposer). A run's end is
the request's `finished_at` in the service's workspace.

    PYTHONPATH=build/dev/python python3 bench/service_slots_bench.py \\
        [--runs 1500] [--window 200] [--workers 10] [--queued 30]
        [--module-dir DIR] [--json FILE]
"""

import argparse
import datetime
import json
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import gepa_toy  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, run_request, submit  # noqa: E402


def counts(db_path):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
        waiting = db.execute(
            "SELECT count(*) FROM run_requests WHERE status IN ('queued', 'leased', 'running')"
        ).fetchone()[0]
        ended = db.execute(
            "SELECT count(*) FROM run_requests WHERE status IN ('completed', 'failed', 'cancelled')"
        ).fetchone()[0]
    return waiting, ended


def end_times(db_path):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
        rows = db.execute("SELECT status, finished_at FROM run_requests").fetchall()
    failed = [status for status, _ in rows if status != "completed"]
    assert not failed, f"{len(failed)} runs did not complete: {failed[:5]}"
    return sorted(datetime.datetime.fromisoformat(at.replace("Z", "+00:00")).timestamp()
                  for _, at in rows)


def rate(times):
    span = times[-1] - times[0]
    return (len(times) - 1) / span if span > 0 else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1500)
    parser.add_argument("--window", type=int, default=200)
    parser.add_argument("--workers", type=int, default=10)
    parser.add_argument("--queued", type=int, default=30)
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if args.module_dir is not None:
        service_harness.MODULE_DIR = args.module_dir.resolve()

    with tempfile.TemporaryDirectory(prefix="quarn-slots-bench-",
                                     ignore_cleanup_errors=True) as scratch:
        tmp_path = Path(scratch)
        with gepa_toy.task_container(tmp_path) as container_url:
            service = Service(tmp_path, workers=args.workers,
                              agent_dir=service_harness.fake_codex_dir(tmp_path)).start()
            try:
                submitted = 0
                started = time.perf_counter()
                while True:
                    waiting, ended = counts(service.db_path)
                    if ended >= args.runs:
                        break
                    while submitted < args.runs and waiting < args.queued:
                        submit(service, run_request(container_url))
                        submitted += 1
                        waiting += 1
                    time.sleep(0.1)
                wall = time.perf_counter() - started
                times = end_times(service.db_path)
            except BaseException:
                print(service.log(), file=sys.stderr)
                raise
            finally:
                service.stop()

    first = rate(times[:args.window])
    last = rate(times[-args.window:])
    print(f"{args.runs} runs on {args.workers} slots in {wall:.1f} s")
    print(f"first {args.window}: {first:.2f} runs/s; last {args.window}: {last:.2f} runs/s; "
          f"last/first {last / first:.2f}")
    if args.json is not None:
        args.json.write_text(json.dumps({"runs": args.runs, "window": args.window,
                                         "first_per_s": first, "last_per_s": last,
                                         "wall_s": wall}, indent=1))


if __name__ == "__main__":
    main()
