#!/usr/bin/env python3
"""Whether a long direct run costs the same per generation late as early.

One direct run (the module's `execute`, no service): N train rows (300 by
default) and a few held-out ones, against the fake task container answering
at once, with the fake chat endpoint proposing a different prompt every
generation (every fifth one scoring higher, so candidates pile up and some
are accepted and evaluated on every train row). While it runs, a watcher
reads the workspace whenever a "generation_boundary" checkpoint lands and
notes, at the generations asked for, the workspace's bytes by table (from
SQLite's dbstat), the run directory's bytes and the rollouts stored so far;
the process's resident memory is read at every look, and reported at the
boundary and as the median and the largest over the generation it starts.

Reported: per generation asked for, the run directory's and the
workspace's bytes, the bytes per stored rollout, the bytes the generations
since the one before added per generation, and the largest tables; then the
engine's seconds per generation for the same work (the generations whose
proposal was rejected on its minibatch: a proposer turn and a few rows),
early against late.

    PYTHONPATH=build/dev/python python3 bench/long_direct_run_bench.py
        [--rows 300] [--generations 60] [--at 5 30 60] [--module-dir DIR]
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
from gepa_toy import chat_endpoint, run_environment, task_container, sized_scenario, write_config  # noqa: E402

RUN = """
import sys
import _quarn_radizarari as q
q.GepaRun.from_toml(sys.argv[1]).execute()
"""


def scenario(train, heldout):
    base = sized_scenario(train, heldout)
    state = base["state"]
    rollout = state["rollout"]
    rollout["default_reward"] = 0.2
    # Each level's keyword scores a little higher than the one before.
    rollout["keyword_rewards"] = {f"level-{k:03d}-": 0.01 * k for k in range(1, 80)}
    return base


def proposal(generation):
    level = generation // 5 + 1 if generation % 5 == 0 else 0
    prompt = f"You are a careful assistant, variant {generation}. Answer the question."
    if level:
        prompt += f" level-{level:03d}-"
    return {"content": {
        "schema_version": "gepa_workspace_proposal_v3",
        "critique": f"Round {generation}.",
        "evidence": {"reviewed_files": ["state/proposer_metadata.json"],
                     "candidate_comparison": "-", "failure_patterns": ["-"],
                     "winning_patterns": ["-"], "example_ids_used": ["train-0"]},
        "rationale": "Vary the prompt.",
        "proposals": [{"proposal_type": "parent_variation", "parent_candidate_ids": [],
                       "rationale": f"Variant {generation}.",
                       "proposed_payload": {"system_prompt": prompt}}]}}


def table_bytes(database):
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=60)
    try:
        rows = connection.execute(
            "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name").fetchall()
        rollouts = connection.execute("SELECT COUNT(*) FROM rollouts").fetchone()[0]
        boundaries = connection.execute(
            "SELECT COUNT(*) FROM checkpoints WHERE checkpoint_kind = 'generation_boundary'"
        ).fetchone()[0]
    finally:
        connection.close()
    return dict(rows), rollouts, boundaries


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except FileNotFoundError:
                pass
    return total


def resident_mb(pid):
    """The process's resident memory in MB (VmRSS), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    return None


def watch(database, run_dir, wanted, stop, samples, pid, resident):
    """Samples the run whenever the number of generation boundaries reaches
    one asked for; notes the resident memory at every look, by the number of
    boundaries then (`resident`)."""
    pending = sorted(wanted)
    while not stop.is_set():
        try:
            if database.exists():
                connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=60)
                try:
                    count = connection.execute(
                        "SELECT COUNT(*) FROM checkpoints WHERE "
                        "checkpoint_kind = 'generation_boundary'").fetchone()[0]
                finally:
                    connection.close()
                rss = resident_mb(pid)
                if rss is not None:
                    resident.setdefault(count, []).append(rss)
                if not pending:
                    time.sleep(0.05)
                    continue
                if count >= pending[0]:
                    rss = resident_mb(pid)
                    tables, rollouts, boundaries = table_bytes(database)
                    samples.append({"generation": boundaries, "tables": tables,
                                    "rollouts": rollouts, "run_dir": tree_bytes(run_dir),
                                    "rss": rss})
                    while pending and pending[0] <= boundaries:
                        pending.pop(0)
                    continue
        except sqlite3.OperationalError:
            pass
        time.sleep(0.05)


def seconds(text):
    head, _, fraction = text.rstrip("Z").partition(".")
    return datetime.datetime.fromisoformat(head).timestamp() + float("0." + (fraction or "0"))


def generation_times(database):
    """(generation, seconds since the boundary before, rollouts in it) per
    generation."""
    connection = sqlite3.connect(str(database))
    try:
        rows = connection.execute(
            "SELECT generation, created_at, rollout_count FROM checkpoints WHERE "
            "checkpoint_kind IN ('generation_boundary', 'evaluation_boundary') "
            "ORDER BY sequence_number").fetchall()
    finally:
        connection.close()
    out = []
    for before, now in zip(rows, rows[1:]):
        out.append((now[0], seconds(now[1]) - seconds(before[1]), now[2] - before[2]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--heldout", type=int, default=20)
    parser.add_argument("--generations", type=int, default=60)
    parser.add_argument("--at", type=int, nargs="*", default=[5, 30, 60])
    parser.add_argument("--keep", help="copy the run directory here at the end")
    parser.add_argument("--module-dir",
                        help="run the module found in this folder (a copy of build/dev/python, "
                             "so that a build going on meanwhile leaves the run alone)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="long-direct-") as scratch:
        scratch = Path(scratch)
        script = scratch / "proposer.json"
        script.write_text(json.dumps({"steps": [proposal(g) for g in range(1, 4 * args.generations)]}))
        environment = run_environment(scratch)
        if args.module_dir:
            environment["PYTHONPATH"] = str(Path(args.module_dir).resolve())
        train = [f"train-{i}" for i in range(args.rows)]
        heldout = [f"heldout-{i}" for i in range(args.heldout)]
        with task_container(scratch, scenario(args.rows, args.heldout)) as container_url, \
                chat_endpoint(script) as chat_url:
            config = write_config(
                scratch, container_url=container_url, chat_url=chat_url, run_id="long",
                train=train, heldout=heldout,
                gepa={"max_generations": args.generations, "proposals_per_generation": 1,
                      "minibatch_size": 4, "max_total_rollouts": 1000000})
            run_dir = scratch / "runs" / "long"
            database = run_dir / "workspace.sqlite"
            samples = []
            resident = {}
            stop = threading.Event()
            started = time.perf_counter()
            run = subprocess.Popen([sys.executable, "-c", RUN, str(config)], env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            watcher = threading.Thread(target=watch,
                                       args=(database, run_dir, args.at, stop, samples, run.pid, resident),
                                       daemon=True)
            watcher.start()
            _, errors = run.communicate()
            wall = time.perf_counter() - started
            stop.set()
            watcher.join(timeout=60)
            if run.returncode != 0:
                raise SystemExit(f"the run failed:\n{errors[-4000:]}")
        tables, rollouts, boundaries = table_bytes(database)
        samples.append({"generation": f"end ({boundaries})", "tables": tables,
                        "rollouts": rollouts, "run_dir": tree_bytes(run_dir), "rss": None})
        times = generation_times(database)
        if args.keep:
            subprocess.run(["cp", "-a", str(run_dir), args.keep], check=True)

    print(f"one direct run: {args.rows} train rows, {args.generations} generations, "
          f"{wall:.1f} s")
    print(f"{'generation':<12} {'rollouts':>9} {'run dir MB':>11} {'workspace MB':>13} "
          f"{'KB/rollout':>11} {'KB/gen since':>13} {'RSS MB':>7} {'med':>5} {'max':>5}"
          "  largest tables (MB)")
    before = None
    for sample in samples:
        workspace = sum(sample["tables"].values())
        per_rollout = sample["run_dir"] / max(sample["rollouts"], 1) / 1024
        since = ""
        if before is not None and isinstance(sample["generation"], int):
            generations = sample["generation"] - before["generation"]
            if generations > 0:
                since = f"{(sample['run_dir'] - before['run_dir']) / generations / 1024:.0f}"
        largest = sorted(sample["tables"].items(), key=lambda item: -item[1])[:6]
        rss = "" if sample["rss"] is None else f"{sample['rss']:.0f}"
        # Over the generation: the sample at its boundary may fall on a
        # step's passing peak.
        during = resident.get(sample["generation"], [])
        median = f"{statistics.median(during):.0f}" if during else ""
        most = f"{max(during):.0f}" if during else ""
        print(f"{str(sample['generation']):<12} {sample['rollouts']:>9} "
              f"{sample['run_dir'] / 1e6:>11.2f} {workspace / 1e6:>13.2f} {per_rollout:>11.1f} "
              f"{since:>13} {rss:>7} {median:>5} {most:>5}  "
              + ", ".join(f"{name} {size / 1e6:.2f}" for name, size in largest))
        if isinstance(sample["generation"], int):
            before = sample
    same_work = [(g, took) for g, took, made in times if 0 < made <= 16]
    # The same work's seconds per generation, by ten generations.
    by_ten = {}
    for generation, took in same_work:
        if generation is not None:
            by_ten.setdefault(generation // 10, []).append(took)
    if by_ten:
        print("engine s/generation of the same work, by ten generations: " + ", ".join(
            f"{ten * 10}-{ten * 10 + 9}: {statistics.median(took):.3f} ({len(took)})"
            for ten, took in sorted(by_ten.items())))
    if len(same_work) >= 10:
        third = max(len(same_work) // 3, 1)
        early = statistics.median(took for _, took in same_work[:third])
        late = statistics.median(took for _, took in same_work[-third:])
        print(f"engine s/generation (generations of a proposer turn and at most 16 rollouts, "
              f"{len(same_work)} of them): first third {early:.3f}, last third {late:.3f}, "
              f"late / early {late / early:.2f}")


if __name__ == "__main__":
    main()
