#!/usr/bin/env python3
"""Whether a pipelined run's ticks cost more as its rollouts pile up.

One run: the seed's full-train evaluation of N train rows (5,000 by default;
then its held-out rows, no proposer) in a pipelined mode, in chunks of a
fixed number of rows, against the fake task container answering every
rollout at once. Each chunk is three ticks (lease, execute, consume), each
one cursor checkpoint. `--mode sync_serial` runs the same evaluation through
the serial step (a tick a chunk planned or executed, and one a rollout
outcome taken in), as the baseline of what the workspace's own per-rollout
rows cost as they pile up. While the run goes, the workspace keeps, through
triggers this program adds once the run has made its tables, what every
cursor checkpoint stored: its row (snapshot, record and metadata texts), the
segment texts it added and its segment map. The tick's time is the time
between a checkpoint and the one before it.

Reported: the median stored bytes and the mean tick time over the seed
evaluation's ticks from 5% to 35% of them (past the first 100 rollouts at
5,000 rows) and over its last 30%, and the ratio of the two (1.00: flat). A run whose checkpoints
wrote its parked evaluations whole grows both with the rows done.

    PYTHONPATH=build/dev/python python3 bench/pipeline_growth_bench.py
        [--rows 5000] [--chunk 50] [--window 30] [--mode async_pipelined]
"""

import argparse
import datetime
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from gepa_toy import API_KEY_ENV, run_environment, task_container, sized_scenario  # noqa: E402

RUN = """
import sys
import _quarn_radizarari as q
q.GepaRun.from_toml(sys.argv[1]).execute()
"""

# Every row a cursor checkpoint stores, in the order stored: its checkpoint
# row, then the segments it adds and its segment map, in one transaction.
TRIGGERS = """
CREATE TABLE IF NOT EXISTS bench_writes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, sequence INTEGER,
  run_state TEXT, created_at TEXT, bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS bench_checkpoint AFTER INSERT ON checkpoints
WHEN NEW.checkpoint_kind = 'gepa_cursor' BEGIN
  INSERT INTO bench_writes (kind, sequence, run_state, created_at, bytes) VALUES (
    'checkpoint', NEW.sequence_number, NEW.run_state, NEW.created_at,
    length(NEW.snapshot_json) + length(NEW.checkpoint_json) + length(NEW.metadata_json));
END;
CREATE TRIGGER IF NOT EXISTS bench_segment AFTER INSERT ON checkpoint_segments BEGIN
  INSERT INTO bench_writes (kind, bytes) VALUES ('segment', length(NEW.segment_json));
END;
CREATE TRIGGER IF NOT EXISTS bench_map_inserted AFTER INSERT ON checkpoint_segment_maps BEGIN
  INSERT INTO bench_writes (kind, bytes) VALUES ('map', length(NEW.segments_json));
END;
CREATE TRIGGER IF NOT EXISTS bench_map_updated AFTER UPDATE ON checkpoint_segment_maps BEGIN
  INSERT INTO bench_writes (kind, bytes) VALUES ('map', length(NEW.segments_json));
END;
"""


def scenario(train, heldout):
    return sized_scenario(train, heldout)


def write_config(directory, run_id, container_url, args):
    train_ids = [f"train-{i}" for i in range(args.rows)]
    heldout_ids = [f"heldout-{i}" for i in range(args.heldout)]
    text = f"""
[run]
run_id = "{run_id}"
output_dir = {json.dumps(str(directory / "runs"))}

[container]
url = {json.dumps(container_url)}

[taskset]
train_ids = {json.dumps(train_ids)}
heldout_ids = {json.dumps(heldout_ids)}

[candidate]
target_modules = ["system_prompt"]

[policy]
provider = "openai"
model = "gpt-4.1-mini"

[proposer]
backend = "chat_completions"
base_url = "http://127.0.0.1:9/v1"
api_key_env = "{API_KEY_ENV}"
auth_mode = "api_key"
model = "gpt-4.1"

[gepa]
max_generations = 0
minibatch_size = 10
max_total_rollouts = 1000000
rollout_chunk_size = {args.chunk}

[gepa.task_pools]
pareto = {json.dumps(train_ids)}
minibatch = {json.dumps(train_ids)}
reflection = {json.dumps(train_ids)}
heldout = {json.dumps(heldout_ids)}

[gepa.pipeline]
mode = "{args.mode}"

[disk_budget]
enabled = false
"""
    path = directory / f"{run_id}.toml"
    path.write_text(text, encoding="utf-8")
    return path


def add_triggers(database, stop):
    """Adds the triggers as soon as the run has made its checkpoint tables."""
    while not stop.is_set():
        if database.exists():
            try:
                connection = sqlite3.connect(str(database), timeout=30)
                try:
                    tables = {name for (name,) in connection.execute(
                        "SELECT name FROM sqlite_master WHERE type = 'table'")}
                    if {"checkpoints", "checkpoint_segments",
                            "checkpoint_segment_maps"} <= tables:
                        connection.executescript(TRIGGERS)
                        return
                finally:
                    connection.close()
            except sqlite3.OperationalError:
                pass
        time.sleep(0.005)


def seconds(text):
    # "2026-12-17T21:25:16.268671118Z": nanoseconds cut to microseconds.
    head, _, fraction = text.rstrip("Z").partition(".")
    moment = datetime.datetime.fromisoformat(head)
    return moment.timestamp() + float("0." + (fraction or "0"))


def ticks_of(database):
    """(run state, seconds since the checkpoint before, bytes stored) per
    cursor checkpoint, in order."""
    connection = sqlite3.connect(str(database))
    try:
        writes = connection.execute(
            "SELECT kind, run_state, created_at, bytes FROM bench_writes ORDER BY id").fetchall()
    finally:
        connection.close()
    ticks = []
    for kind, run_state, created_at, size in writes:
        if kind == "checkpoint":
            ticks.append([run_state, seconds(created_at), size])
        elif ticks:
            ticks[-1][2] += size
    out = []
    for before, tick in zip(ticks, ticks[1:]):
        out.append((tick[0], tick[1] - before[1], tick[2]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--heldout", type=int, default=5)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--mode", default="async_pipelined",
                        choices=["async_pipelined", "flash_evolve", "sync_serial"])
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="pipeline-growth-") as scratch:
        scratch = Path(scratch)
        environment = dict(os.environ)
        environment.update(run_environment(scratch))
        run_id = "growth"
        database = scratch / "runs" / run_id / "workspace.sqlite"
        with task_container(scratch, scenario(args.rows, args.heldout)) as container_url:
            config = write_config(scratch, run_id, container_url, args)
            stop = threading.Event()
            watcher = threading.Thread(target=add_triggers, args=(database, stop), daemon=True)
            watcher.start()
            started = time.perf_counter()
            done = subprocess.run([sys.executable, "-c", RUN, str(config)], env=environment,
                                  capture_output=True, text=True, check=False)
            wall = time.perf_counter() - started
            stop.set()
            watcher.join(timeout=5)
            if done.returncode != 0:
                raise SystemExit(f"the run failed:\n{done.stderr[-4000:]}")
        ticks = ticks_of(database)

    seed = [tick for tick in ticks if tick[0] == "seed_full_train"]
    if len(seed) < 40:
        raise SystemExit(f"{len(seed)} seed ticks recorded: too few; use more --rows")
    early = seed[len(seed) * 5 // 100:len(seed) * 35 // 100]
    late = seed[len(seed) * 70 // 100:]

    def figures(part):
        return (statistics.median(size for _, _, size in part),
                1000.0 * statistics.mean(took for _, took, _ in part))

    early_bytes, early_ms = figures(early)
    late_bytes, late_ms = figures(late)
    print(f"{args.mode}: one run, seed full-train of {args.rows} rows in chunks of {args.chunk}, "
          f"{len(seed)} seed ticks of {len(ticks) + 1} cursor checkpoints, {wall:.1f} s")
    print(f"{'seed ticks':<16} {'stored bytes/tick':>18} {'ms/tick':>9}")
    print(f"{'5%..35%':<16} {early_bytes:>18.0f} {early_ms:>9.2f}")
    print(f"{'70%..100%':<16} {late_bytes:>18.0f} {late_ms:>9.2f}")
    print(f"late / early: stored bytes {late_bytes / early_bytes:.2f}, "
          f"tick time {late_ms / early_ms:.2f}")


if __name__ == "__main__":
    main()
