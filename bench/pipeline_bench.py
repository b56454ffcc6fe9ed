#!/usr/bin/env python3
"""Serial against pipelined wall time of one optimization.

The same optimization (a seed and a few proposer rounds over N train rows,
then the held-out rows) runs through the module once per pipeline mode,
against the fake task container answering every rollout after a fixed
latency and the fake chat endpoint answering every proposer call after a
fixed latency, with the same number of rollout workers. Reported per mode:
the wall time, the rollouts the run was charged, its proposer jobs and the
generations they ran for (so that a mode faster for doing less work shows
it), its rollouts per second, and that rate as a fraction of the ideal
(workers / rollout latency); then the pipelined / serial wall-time ratio.

    PYTHONPATH=build/dev/python python3 bench/pipeline_bench.py
        [--train 60] [--heldout 10] [--generations 3] [--workers 10]
        [--rollout-ms 100] [--proposer-ms 1000] [--modes sync_serial async_pipelined flash_evolve]
        [--reps 1]

With --reps N the modes run in turn N times and the median wall time of each
is reported (with the ratio of the medians): on a shared machine one run of
each can be off by a third.
"""

import argparse
import json
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _quarn_radizarari as q  # noqa: E402
from gepa_toy import (API_KEY_ENV, chat_endpoint, run_environment, task_container,  # noqa: E402
                      sized_scenario)


def scenario(train, heldout, rollout_ms):
    base = sized_scenario(train, heldout)
    base["routes"] = {"POST /rollout": [{"delay_ms": rollout_ms, "action": "default",
                                         "sticky": True}]}
    return base


def write_config(directory, mode, container_url, chat_url, args):
    train = [f"train-{i}" for i in range(args.train)]
    heldout = [f"heldout-{i}" for i in range(args.heldout)]
    text = f"""
[run]
run_id = "bench-{mode}"
output_dir = {json.dumps(str(directory / "runs"))}

[container]
url = {json.dumps(container_url)}

[taskset]
train_ids = {json.dumps(train)}
heldout_ids = {json.dumps(heldout)}

[candidate]
target_modules = ["system_prompt"]

[policy]
provider = "openai"
model = "gpt-4.1-mini"

[proposer]
backend = "chat_completions"
base_url = {json.dumps(chat_url)}
api_key_env = "{API_KEY_ENV}"
auth_mode = "api_key"
model = "gpt-4.1"

[gepa]
max_generations = {args.generations}
proposals_per_generation = 1
minibatch_size = {args.minibatch}
max_total_rollouts = 100000

[gepa.task_pools]
pareto = {json.dumps(train)}
minibatch = {json.dumps(train)}
reflection = {json.dumps(train)}
heldout = {json.dumps(heldout)}

[gepa.pipeline]
mode = "{mode}"
workers = {{ propose = 1, rollout = {args.workers}, evaluate = 1 }}

[disk_budget]
enabled = false
"""
    path = directory / f"{mode}.toml"
    path.write_text(text, encoding="utf-8")
    return path


def work_of(manifest_path):
    """The rollouts the run was charged, its proposer jobs and the
    generations they ran for: a mode that is faster because it did less
    work shows it here."""
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        rollouts = database.execute(
            "SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits").fetchone()[0]
        proposer_jobs, generations = database.execute(
            "SELECT COUNT(*), COUNT(DISTINCT json_extract(payload_json, '$.generation')) "
            "FROM optimizer_jobs WHERE kind = 'proposer'").fetchone()
        return rollouts, proposer_jobs, generations
    finally:
        database.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train", type=int, default=60)
    parser.add_argument("--heldout", type=int, default=10)
    parser.add_argument("--minibatch", type=int, default=10)
    parser.add_argument("--generations", type=int, default=3)
    parser.add_argument("--workers", type=int, default=10)
    parser.add_argument("--rollout-ms", type=float, default=100.0)
    parser.add_argument("--proposer-ms", type=float, default=1000.0)
    parser.add_argument("--modes", nargs="+",
                        default=["sync_serial", "async_pipelined", "flash_evolve"])
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()

    ideal = args.workers / (args.rollout_ms / 1000.0)
    rows = []
    with tempfile.TemporaryDirectory(prefix="pipeline-bench-") as scratch:
        scratch = Path(scratch)
        import os
        for name, value in run_environment(scratch).items():
            os.environ[name] = value
        with task_container(scratch, scenario(args.train, args.heldout, args.rollout_ms)) as \
                container_url, chat_endpoint(delay_ms=args.proposer_ms) as chat_url:
            walls = {mode: [] for mode in args.modes}
            work = {}
            for rep in range(args.reps):
                for mode in args.modes:
                    directory = scratch / f"{mode}-{rep}"
                    directory.mkdir()
                    config = write_config(directory, mode, container_url, chat_url, args)
                    started = time.monotonic()
                    result = q.GepaRun.from_toml(str(config)).execute()
                    walls[mode].append(time.monotonic() - started)
                    work[mode] = work_of(result.manifest_path)
            for mode in args.modes:
                rows.append((mode, statistics.median(walls[mode]), *work[mode]))

    print(f"{args.train} train rows, {args.heldout} held-out rows, {args.generations} "
          f"generations, {args.workers} rollout workers, rollout {args.rollout_ms:.0f} ms, "
          f"proposer {args.proposer_ms:.0f} ms; ideal {ideal:.1f} rollouts/s; median wall "
          f"of {args.reps} run(s)")
    print(f"{'mode':<16} {'wall s':>8} {'rollouts':>9} {'proposer jobs':>14} "
          f"{'generations':>12} {'rollouts/s':>11} {'of ideal':>9}")
    serial_wall = None
    for mode, wall, rollouts, proposer_jobs, generations in rows:
        rate = rollouts / wall if wall > 0 else 0.0
        print(f"{mode:<16} {wall:8.2f} {rollouts:9d} {proposer_jobs:14d} {generations:12d} "
              f"{rate:11.1f} {rate / ideal:9.2f}")
        if mode == "sync_serial":
            serial_wall = wall
    if serial_wall:
        for mode, wall, *_ in rows:
            if mode != "sync_serial":
                print(f"{mode} / sync_serial wall time: {wall / serial_wall:.2f}")


if __name__ == "__main__":
    main()
