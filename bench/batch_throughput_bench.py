#!/usr/bin/env python3
"""How close a direct run comes to what its task container allows.

A fake task container answers every rollout after a fixed latency L; the run
evaluates the seed on N train rows and then its held-out rows (no proposer),
in the engine's own batches (its rollout chunk size) on W rollout workers.
Two ideals: a run that sends its batches one after another cannot beat
ceil(rows / W) x L per batch, summed over the batches it committed (the
per-batch ideal); no run at all can beat ceil(N / W) x L for its N rollouts
(the whole-run ideal), which only a run whose workers never wait for the
engine between batches reaches. Reported per W, L and pipeline mode, side by
side: the run's wall time, both ideals, the ratio to each (ideal / wall: 1.00
is a container never left idle) and the engine process's CPU time per
rollout.

    PYTHONPATH=build/dev/python python3 bench/batch_throughput_bench.py
        [--train 1000] [--heldout 20] [--workers 10 40] [--latency-ms 100 1000]
        [--modes sync_serial async_pipelined] [--reps 3]

A second table splits each batch's time, read from the run's event feed:
sent until completed (against the ideal per batch), completed until its
items are consumed (each item's events and checkpoint), and consumed until
the next batch is sent (planning it; a stage's end falls here too).

A third table tells where the workers waited over the whole run, in
seconds of all W of them, from the container's log of when it took up and
answered each rollout: before the first send (the run starting and
planning its first batch), between the first send and the last answer
(slots left empty while rows were still to come: the engine behind its
workers, or not sending far enough ahead) and after the last answer (the
run consuming what came last, ending its stages and finishing). The wall
time less the whole-run ideal is about their sum. Beside them, the
whole-run ideal over the time up to the last answer (the wall time less
"after"): how near the sending keeps the workers to that ideal, the run's
end, which can only come after every answer, left out. Last, the time from
the run's return to its process's exit: a run returns without waiting for
its databases' closes (each folding the rest of its log into its file and
syncing it) and its large frees, which the process's exit waits for; they
are shown there rather than hidden.

Rollouts are sent synchronously ("sync" submission): an asynchronous one is
polled every rollout_poll_interval_ms, which would measure the poll interval,
not the engine. The modes run in turn --reps times (3 by default) and the
medians are reported: one run on a shared machine can be off by a tenth.
"""

import argparse
import json
import math
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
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
started_at = time.time()
started = time.perf_counter()
result = run.execute()
wall = time.perf_counter() - started
ended_at = time.time()
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"wall": wall, "started_at": started_at, "ended_at": ended_at,
                  "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
                  "manifest": result.manifest_path}))
"""


def scenario_for(train, heldout, latency_ms):
    scenario = instant_scenario(train, heldout)
    # The answer is worked out as the request arrives and sent once L is
    # over: the fake's own work after the wait, queued across a wave of
    # answers due at once, came on top of L (about 2 ms a rollout).
    scenario["routes"] = {"POST /rollout": [{"delay_ms": latency_ms, "action": "default",
                                             "sticky": True, "answer_first": True}]}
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


def event_time(event):
    """Seconds of an event's "ts" ("YYYY-MM-DDTHH:MM:SS.fffffffffZ") within its day."""
    clock = event["ts"][11:].rstrip("Z")
    hours, minutes, seconds = clock.split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def batch_phases(manifest_path):
    """Where a run's time goes, batch by batch, read from its own event feed.

    Each batch is sent (its "optimizer.rollout_queue.updated"), comes back
    whole and is completed ("runtime.job.completed"), then its items are
    consumed (the last "rollout.failure_rate.updated" after it) before the
    next batch is planned and sent. Returns the seconds summed over the
    batches for: sent to completed, completed to consumed, consumed to the
    next batch sent (the last batch's is left out: the run ends there).
    """
    feed = Path(manifest_path).parent / "events.jsonl"
    phases = {"in_flight": 0.0, "consumption": 0.0, "between": 0.0}
    sent = completed = consumed = None
    with feed.open() as lines:
        for line in lines:
            event = json.loads(line)
            kind = event.get("type")
            if kind == "optimizer.rollout_queue.updated" and (sent is None or completed):
                at = event_time(event)
                if consumed is not None:
                    phases["between"] += at - consumed
                sent, completed, consumed = at, None, None
            elif kind == "runtime.job.completed" and sent is not None and completed is None:
                completed = event_time(event)
                consumed = completed
                phases["in_flight"] += completed - sent
            elif kind == "rollout.failure_rate.updated" and completed is not None:
                at = event_time(event)
                phases["consumption"] += at - consumed
                consumed = at
    return phases


def worker_waits(figures, requests, workers):
    """Where the run's rollout workers waited, in seconds of all W of them,
    from the container's own log of when it took up and answered each
    rollout: before the first rollout was sent (the run starting and
    planning its first batch), between the first send and the last answer
    (slots left empty while rows were still to come), and after the last
    answer (the run consuming what came last, ending its stages and
    finishing)."""
    spans = [(request["began"], request["ended"]) for request in requests
             if request.get("method") == "POST" and request.get("path") == "/rollout"
             and request.get("ended") is not None]
    if not spans:
        return {"before": 0.0, "during": 0.0, "after": 0.0}
    first = min(began for began, _ in spans)
    last = max(ended for _, ended in spans)
    busy = sum(ended - began for began, ended in spans)
    return {"before": max(0.0, first - figures["started_at"]),
            "during": max(0.0, (workers * (last - first) - busy) / workers),
            "after": max(0.0, figures["ended_at"] - last)}


def container_requests(url):
    with urllib.request.urlopen(url + "/__control/requests", timeout=60) as answer:
        return json.loads(answer.read())["requests"]


def run_once(directory, config, environment, url, workers):
    output = subprocess.run([sys.executable, "-c", RUN, str(config)], env=environment,
                            check=True, capture_output=True, text=True)
    exited_at = time.time()
    figures = json.loads(output.stdout.strip().splitlines()[-1])
    # What the process still did after the run returned: the run leaves the
    # closes of its databases (each folding and syncing the rest of its log)
    # and the frees of its large parts to threads that only the process's
    # exit waits for, so they are counted here, not in the wall time.
    figures["exit_after_return"] = max(0.0, exited_at - figures["ended_at"])
    figures["phases"] = batch_phases(figures["manifest"])
    figures["waits"] = worker_waits(figures, container_requests(url), workers)
    return figures, committed_batches(figures["manifest"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train", type=int, default=1000)
    parser.add_argument("--heldout", type=int, default=20)
    parser.add_argument("--workers", type=int, nargs="+", default=[10, 40])
    parser.add_argument("--latency-ms", type=float, nargs="+", default=[100.0, 1000.0])
    parser.add_argument("--modes", nargs="+", default=["sync_serial", "async_pipelined"])
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="throughput-bench-") as scratch:
        scratch = Path(scratch)
        environment = run_environment(scratch)
        for latency_ms in args.latency_ms:
            scenario = scenario_for(args.train, args.heldout, latency_ms)
            for workers in args.workers:
                measured = {mode: [] for mode in args.modes}
                for rep in range(max(1, args.reps)):
                    for mode in args.modes:
                        directory = scratch / f"w{workers}-l{latency_ms:g}-{mode}-{rep}"
                        directory.mkdir()
                        # A container of its own for every run: the fake
                        # keeps every request it answered, and a fake
                        # grown by the runs before would be measured too.
                        with task_container(directory, scenario) as url:
                            config = config_for(directory, url, args.train, args.heldout,
                                                workers, mode)
                            figures, batches = run_once(directory, config, environment, url,
                                                        workers)
                        ideal = sum(math.ceil(count / workers) for count in batches) * \
                            latency_ms / 1000.0
                        rollouts = sum(batches)
                        whole = math.ceil(rollouts / workers) * latency_ms / 1000.0
                        measured[mode].append((figures["wall"], ideal, figures["cpu"],
                                               rollouts, len(batches), figures["phases"],
                                               whole, figures["waits"],
                                               figures["exit_after_return"]))
                for mode in args.modes:
                    walls = [m[0] for m in measured[mode]]
                    ratios = [m[1] / m[0] for m in measured[mode] if m[0] > 0]
                    whole_ratios = [m[6] / m[0] for m in measured[mode] if m[0] > 0]
                    cpus = [m[2] * 1000.0 / m[3] for m in measured[mode] if m[3]]
                    _, ideal, _, rollouts, batches, _, whole, _, _ = measured[mode][-1]
                    # Milliseconds per batch of each phase, the median over the runs;
                    # the last batch has no "between".
                    phases = {name: statistics.median(
                                  m[5][name] * 1000.0 /
                                  max(1, m[4] - (1 if name == "between" else 0))
                                  for m in measured[mode])
                              for name in measured[mode][-1][5]}
                    phases.update({f"wait_{name}": statistics.median(m[7][name]
                                                                     for m in measured[mode])
                                   for name in measured[mode][-1][7]})
                    # The whole-run ideal against the time up to the last
                    # answer: what sending ahead keeps the workers to, the
                    # run's end (its last consumption, stage ends and finish)
                    # left out.
                    to_last = [m[6] / (m[0] - m[7]["after"]) for m in measured[mode]
                               if m[0] - m[7]["after"] > 0]
                    phases["to_last_answer"] = statistics.median(to_last) if to_last else 0.0
                    phases["exit_after_return"] = statistics.median(
                        m[8] for m in measured[mode])
                    rows.append((workers, latency_ms, mode, rollouts, batches,
                                 statistics.median(walls), ideal,
                                 statistics.median(ratios) if ratios else 0.0,
                                 statistics.median(cpus) if cpus else 0.0, phases, whole,
                                 statistics.median(whole_ratios) if whole_ratios else 0.0))

    print(f"{args.train} train rows, {args.heldout} held-out rows, the engine's rollout chunks; "
          f"median of {max(1, args.reps)} run(s) per mode")
    print(f"{'W':>3} {'L ms':>6} {'mode':<16} {'rollouts':>8} {'batches':>7} {'wall s':>8} "
          f"{'batch ideal':>11} {'of it':>6} {'run ideal':>9} {'of it':>6} {'cpu ms/r':>8}")
    for (workers, latency_ms, mode, rollouts, batches, wall, ideal, ratio, cpu, _, whole,
         whole_ratio) in rows:
        print(f"{workers:>3} {latency_ms:>6.0f} {mode:<16} {rollouts:>8} {batches:>7} "
              f"{wall:>8.2f} {ideal:>11.2f} {ratio:>6.2f} {whole:>9.2f} {whole_ratio:>6.2f} "
              f"{cpu:>8.3f}")
    # The modes' ratios side by side, one line per W and L: to the whole-run
    # ideal, and in brackets to the per-batch one.
    print()
    print(f"{'W':>3} {'L ms':>6} " + " ".join(f"{mode:>22}" for mode in args.modes))
    by_case = {}
    for workers, latency_ms, mode, *_, ratio, _, _, _, whole_ratio in rows:
        by_case.setdefault((workers, latency_ms), {})[mode] = (whole_ratio, ratio)
    for (workers, latency_ms), ratios in by_case.items():
        cells = []
        for mode in args.modes:
            whole_ratio, ratio = ratios.get(mode, (0.0, 0.0))
            cells.append(f"{whole_ratio:>13.2f} ({ratio:.2f})")
        print(f"{workers:>3} {latency_ms:>6.0f} " + " ".join(f"{cell:>22}" for cell in cells))
    # Where each batch's time goes, from the run's event feed: sent until
    # completed (against the ideal), completed until its items are consumed,
    # consumed until the next batch is sent (stage ends fall here).
    print()
    print(f"{'W':>3} {'L ms':>6} {'mode':<16} {'ms per batch:':>13} {'ideal':>7} "
          f"{'in flight':>9} {'consume':>8} {'between':>8}")
    for workers, latency_ms, mode, rollouts, batches, _, ideal, _, _, phases, _, _ in rows:
        print(f"{workers:>3} {latency_ms:>6.0f} {mode:<16} {'':>13} "
              f"{ideal * 1000.0 / max(1, batches):>7.1f} {phases['in_flight']:>9.1f} "
              f"{phases['consumption']:>8.1f} {phases['between']:>8.1f}")
    # Where the workers waited over the whole run, from the container's log:
    # the wall time less the whole-run ideal is about their sum.
    print()
    # Then the whole-run ideal over the wall time less "after": how close the
    # run comes to it up to its last answer. The last column is the time from
    # the run's return to its process's exit, seconds: the databases' closes
    # (the rest of each log folded into its file and synced) and the large
    # frees happen there, after the return (with the interpreter's own exit).
    print(f"{'W':>3} {'L ms':>6} {'mode':<16} {'workers wait, s:':>16} {'before':>7} "
          f"{'during':>7} {'after':>7} {'run ideal of the time to the last answer':>41} "
          f"{'exit after return':>17}")
    for workers, latency_ms, mode, *_, phases, _, _ in rows:
        print(f"{workers:>3} {latency_ms:>6.0f} {mode:<16} {'':>16} "
              f"{phases['wait_before']:>7.2f} {phases['wait_during']:>7.2f} "
              f"{phases['wait_after']:>7.2f} {phases['to_last_answer']:>41.2f} "
              f"{phases['exit_after_return']:>17.2f}")


if __name__ == "__main__":
    main()
