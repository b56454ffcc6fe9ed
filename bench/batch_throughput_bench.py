#!/usr/bin/env python3
"""How close a direct run comes to what its task container allows.

A fake task container answers every rollout after a fixed latency L; the run
evaluates the seed on N train rows and then its held-out rows (no proposer),
in the engine's own batches (its rollout chunk size) on W rollout workers.
No run can beat ceil(rows / W) x L per batch: the ideal is that sum over the
batches the run committed. Reported per W, L and pipeline mode, side by side:
the run's wall time, the ideal, their ratio (ideal / wall: 1.00 is a
container never left idle) and the engine process's CPU time per rollout.

    PYTHONPATH=build/dev/python python3 bench/batch_throughput_bench.py
        [--train 1000] [--heldout 20] [--workers 10 40] [--latency-ms 100 1000]
        [--modes sync_serial async_pipelined] [--reps 1]

Rollouts are sent synchronously ("sync" submission): an asynchronous one is
polled every rollout_poll_interval_ms, which would measure the poll interval,
not the engine. With --reps N the modes run in turn N times and the medians
are reported: one run on a shared machine can be off by a tenth.
"""

import argparse
import json
import math
import sqlite3
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))
from direct_run_bench import scenario_for as instant_scenario  # noqa: E402
from gepa_toy import run_environment, task_container, write_config  # noqa: E402

RUN = """
import json, resource, sys, time
import _quarn_radizarari as q
run = q.GepaRun.from_toml(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF)
started = time.perf_counter()
result = run.execute()
wall = time.perf_counter() - started
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"wall": wall,
                  "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
                  "manifest": result.manifest_path}))
"""


def scenario_for(train, heldout, latency_ms):
    scenario = instant_scenario(train, heldout)
    scenario["routes"] = {"POST /rollout": [{"delay_ms": latency_ms, "action": "default",
                                             "sticky": True}]}
    return scenario


def config_for(directory, container_url, train, heldout, workers, mode):
    train_ids = [f"train-{i}" for i in range(train)]
    heldout_ids = [f"heldout-{i}" for i in range(heldout)]
    # The limit leaves room for a proposal the run never makes: the
    # configured-limits check asks for it even with no generation to run.
    return write_config(directory, container_url=container_url, run_id="throughput",
                        train=train_ids, heldout=heldout_ids,
                        gepa={"max_generations": 0, "minibatch_size": 3,
                              "max_total_rollouts": 2 * (train + heldout) + 100,
                              "rollout_submission_mode": "sync"},
                        gepa_extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n'
                                   f"workers = {{ propose = 1, rollout = {workers}, "
                                   "evaluate = 1 }\n")


def committed_batches(manifest_path):
    """The rollouts of each committed rollout job, in commit order."""
    manifest = json.loads(Path(manifest_path).read_text())
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        return [row[0] for row in database.execute(
            "SELECT rollout_count FROM budget_commits WHERE rollout_count > 0 ORDER BY rowid")]
    finally:
        database.close()


def run_once(directory, config, environment):
    output = subprocess.run([sys.executable, "-c", RUN, str(config)], env=environment,
                            check=True, capture_output=True, text=True)
    figures = json.loads(output.stdout.strip().splitlines()[-1])
    return figures, committed_batches(figures["manifest"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train", type=int, default=1000)
    parser.add_argument("--heldout", type=int, default=20)
    parser.add_argument("--workers", type=int, nargs="+", default=[10, 40])
    parser.add_argument("--latency-ms", type=float, nargs="+", default=[100.0, 1000.0])
    parser.add_argument("--modes", nargs="+", default=["sync_serial", "async_pipelined"])
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="throughput-bench-") as scratch:
        scratch = Path(scratch)
        environment = run_environment(scratch)
        for latency_ms in args.latency_ms:
            scenario = scenario_for(args.train, args.heldout, latency_ms)
            with task_container(scratch, scenario) as url:
                for workers in args.workers:
                    measured = {mode: [] for mode in args.modes}
                    for rep in range(max(1, args.reps)):
                        for mode in args.modes:
                            directory = scratch / f"w{workers}-l{latency_ms:g}-{mode}-{rep}"
                            directory.mkdir()
                            config = config_for(directory, url, args.train, args.heldout,
                                                workers, mode)
                            figures, batches = run_once(directory, config, environment)
                            ideal = sum(math.ceil(count / workers) for count in batches) * \
                                latency_ms / 1000.0
                            rollouts = sum(batches)
                            measured[mode].append((figures["wall"], ideal, figures["cpu"],
                                                   rollouts, len(batches)))
                    for mode in args.modes:
                        walls = [m[0] for m in measured[mode]]
                        ratios = [m[1] / m[0] for m in measured[mode] if m[0] > 0]
                        cpus = [m[2] * 1000.0 / m[3] for m in measured[mode] if m[3]]
                        _, ideal, _, rollouts, batches = measured[mode][-1]
                        rows.append((workers, latency_ms, mode, rollouts, batches,
                                     statistics.median(walls), ideal,
                                     statistics.median(ratios) if ratios else 0.0,
                                     statistics.median(cpus) if cpus else 0.0))

    print(f"{args.train} train rows, {args.heldout} held-out rows, the engine's rollout chunks; "
          f"median of {max(1, args.reps)} run(s) per mode")
    print(f"{'W':>3} {'L ms':>6} {'mode':<16} {'rollouts':>8} {'batches':>7} {'wall s':>8} "
          f"{'ideal s':>8} {'of ideal':>8} {'cpu ms/r':>8}")
    for workers, latency_ms, mode, rollouts, batches, wall, ideal, ratio, cpu in rows:
        print(f"{workers:>3} {latency_ms:>6.0f} {mode:<16} {rollouts:>8} {batches:>7} "
              f"{wall:>8.2f} {ideal:>8.2f} {ratio:>8.2f} {cpu:>8.3f}")
    # The modes' ratios side by side, one line per W and L.
    print()
    print(f"{'W':>3} {'L ms':>6} " + " ".join(f"{mode:>16}" for mode in args.modes))
    by_case = {}
    for workers, latency_ms, mode, *_, ratio, _ in rows:
        by_case.setdefault((workers, latency_ms), {})[mode] = ratio
    for (workers, latency_ms), ratios in by_case.items():
        print(f"{workers:>3} {latency_ms:>6.0f} " +
              " ".join(f"{ratios.get(mode, 0.0):>16.2f}" for mode in args.modes))


if __name__ == "__main__":
    main()
