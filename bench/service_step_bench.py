#!/usr/bin/env python3
"""What one service step and the reads of a run cost early in a long run
and late in it, on a real run: its cursor, its budget rows and its feeds all
grow as the run works, not only its feed.

One manual-step run over `--train` train rows (full-train rollouts in chunks
of `--chunk`, a rollout budget it never reaches) is stepped with POST
/runs/{id}/step. The first `--reps` steps after its seed evaluation starts
are measured, then the run is stepped on until its event feed reaches
`--late` events, and the next `--reps` steps are measured. At each of the two
points the Run record (GET /runs/{id}), the state document (GET
/runs/{id}/state) and the event list (GET /runs/{id}/events) are read
`--reads` times: their time, their answer's size and their time per byte.

Reported: medians early and late and their ratio (late over early); for the
three reads also the ratio of their time per answer byte.

    PYTHONPATH=build/dev/python python3 bench/service_step_bench.py \
        [--train 2400] [--chunk 40] [--late 10000] [--reps 20] [--reads 5]
        [--module-dir DIR] [--json FILE]

With --module-dir the service runs the extension module built there (another
checkout's build/dev/python, to set the figures beside those of an earlier
version); with --json the medians are also written to FILE.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import gepa_toy  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, http, run_request, submit  # noqa: E402


def scenario(train):
    scenario = gepa_toy.toy_scenario()
    state = scenario["state"]
    state["tasks"] = {
        "train": [{"task_id": f"train-{i}", "split": "train", "question": f"{i} + 1?"}
                  for i in range(train)],
        "test": [{"task_id": "heldout-0", "split": "test", "question": "0 * 2?"}],
    }
    state["taskset"]["splits"] = {"train": {"size": train}, "test": {"size": 1}}
    return scenario


def request_body(container_url, train, chunk):
    ids = [f"train-{i}" for i in range(train)]
    body = run_request(container_url, manual_step=True)
    body["taskset"] = {"train_ids": ids, "heldout_ids": ["heldout-0"]}
    body["task_pools"] = {"pareto": ids, "minibatch": ids, "reflection": ids,
                          "heldout": ["heldout-0"]}
    # A budget the measured part of the run never reaches.
    body["stop_conditions"] = [{"kind": "max_rollouts", "n": train * 50}]
    body.setdefault("advanced", {}).setdefault("pipeline", {})["rollout_chunk_size"] = chunk
    return body


def feed_path(service, run_id):
    matches = list(service.tmp_path.rglob(f"{run_id}/events.jsonl"))
    assert matches, f"no feed for {run_id}"
    return matches[0]


def last_sequence(path):
    with open(path, "rb") as feed:
        feed.seek(0, os.SEEK_END)
        size = feed.tell()
        feed.seek(max(0, size - 65536))
        lines = [line for line in feed.read().splitlines() if line.strip()]
    return json.loads(lines[-1])["sequence_number"] if lines else 0


def step(service, run_id):
    status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=300)
    assert status == 200, (status, answer, service.log())
    assert not answer.get("terminal"), ("the run ended", answer)
    return answer


def timed_get(service, path):
    request = urllib.request.Request(service.url + path, method="GET")
    started = time.perf_counter()
    with urllib.request.urlopen(request, timeout=300) as response:
        payload = response.read()
    return time.perf_counter() - started, len(payload)


def measure_point(service, run_id, reps, reads):
    steps, events, phases = [], [], set()
    for _ in range(reps):
        started = time.perf_counter()
        answer = step(service, run_id)
        steps.append(time.perf_counter() - started)
        events.append(len(answer.get("events", [])))
        phases.add(answer.get("cursor_phase"))
    # The events a step answers show that the steps set side by side do the
    # same work.
    point = {"step_s": statistics.median(steps), "step_events": statistics.median(events),
             "phases": sorted(str(phase) for phase in phases)}
    for route, key in (("", "run"), ("/state", "state"), ("/events", "events")):
        times, sizes = [], []
        for _ in range(reads):
            seconds, size = timed_get(service, f"/runs/{run_id}{route}")
            times.append(seconds)
            sizes.append(size)
        point[f"{key}_s"] = statistics.median(times)
        point[f"{key}_bytes"] = statistics.median(sizes)
        point[f"{key}_s_per_mb"] = point[f"{key}_s"] / max(point[f"{key}_bytes"], 1) * 1e6
    return point


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train", type=int, default=2400)
    parser.add_argument("--chunk", type=int, default=40)
    parser.add_argument("--late", type=int, default=10_000)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--reads", type=int, default=5)
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if args.module_dir is not None:
        service_harness.MODULE_DIR = args.module_dir.resolve()

    with tempfile.TemporaryDirectory(prefix="quarn-step-bench-") as scratch:
        tmp_path = Path(scratch)
        with gepa_toy.task_container(tmp_path, scenario(args.train)) as container_url:
            service = Service(tmp_path, workers=2, agent_dir=service_harness.fake_codex_dir(tmp_path)).start()
            try:
                run_id = submit(service, request_body(container_url, args.train,
                                                      args.chunk))["run_id"]
                # Claim, start, then into the seed's evaluation.
                for _ in range(3):
                    step(service, run_id)
                feed = feed_path(service, run_id)
                early_seq = last_sequence(feed)
                early = measure_point(service, run_id, args.reps, args.reads)
                stepped = 0
                started = time.perf_counter()
                while last_sequence(feed) < args.late:
                    step(service, run_id)
                    stepped += 1
                between_s = time.perf_counter() - started
                late_seq = last_sequence(feed)
                late = measure_point(service, run_id, args.reps, args.reads)
            except BaseException:
                print(service.log(), file=sys.stderr)
                raise
            finally:
                service.stop()

    print(f"train rows {args.train}, chunks of {args.chunk}; early at feed sequence "
          f"{early_seq}, late at {late_seq} ({stepped} steps between, {between_s:.1f} s); "
          f"medians of {args.reps} steps and {args.reads} reads")
    print(f"phases stepped: early {', '.join(early['phases'])}; "
          f"late {', '.join(late['phases'])}")
    print(f"{'figure':<30}{'early':>14}{'late':>14}{'ratio':>9}")
    rows = [("step_s", "step wall time", 1000, "ms"),
            ("step_events", "events a step answers", 1, "")]
    for key, label in (("run", "GET /runs/{id}"), ("state", "GET /runs/{id}/state"),
                       ("events", "GET /runs/{id}/events")):
        rows += [(f"{key}_s", label, 1000, "ms"),
                 (f"{key}_bytes", f"{label} answer", 1 / 1e6, "MB"),
                 (f"{key}_s_per_mb", f"{label} per MB", 1000, "ms")]
    medians = {"early_sequence": early_seq, "late_sequence": late_seq, "figures": {}}
    for key, label, scale, unit in rows:
        ratio = late[key] / early[key] if early[key] else float("nan")
        medians["figures"][key] = {"label": label, "early": early[key], "late": late[key],
                                   "ratio": ratio}
        print(f"{label:<30}{early[key] * scale:>11.2f}{unit:>3}{late[key] * scale:>11.2f}"
              f"{unit:>3}{ratio:>8.2f}x")
    if args.json is not None:
        args.json.write_text(json.dumps(medians, indent=1))


if __name__ == "__main__":
    main()
