#!/usr/bin/env python3
"""What one service step and one reader of a run's events cost as the run's
event feed grows, side by side in one service.

Two manual-step runs of the same optimization are stepped in lockstep into
the seed's evaluation; then the feed of one is grown to `--large` events
(and that of the other to `--small`) by appending event lines as the engine
writes them, half of them of a public kind. Then, taking the two runs in
turn for `--reps` rounds, it measures for each:

- one engine step (POST /runs/{id}/step): wall time and the bytes the
  service process read meanwhile (`rchar` of /proc/PID/io: files, the
  databases and the request, so a steadier figure than time);
- GET /runs/{id}/events?after_sequence=<last> (the route answers every
  event whatever `after_sequence` says, so its answer grows with the feed);
- GET /runs/{id}/optimizer-events?after_sequence=<last> (the optimizer feed
  is grown to match, with copies of its own last line);
- one WebSocket poll of a stream that has seen every event: a ping makes
  the stream poll at once, and the time to its "status" frame and the bytes
  read meanwhile are taken;
- GET /runs/{id} and GET /runs/{id}/state (the Run record and the state
  document, which every poll and control answer also build).

Reported: the medians of each size and their ratio (large over small).

    PYTHONPATH=build/dev/python python3 bench/service_step_bench.py \
        [--small 100] [--large 10000] [--reps 15] [--warmup 6]
        [--module-dir DIR] [--json FILE]

With --module-dir the service runs the extension module built there (another
checkout's build/dev/python, to set the figures beside those of an earlier
version); with --json the medians are also written to FILE, for
bench/service_costs_compare.py to set two builds side by side.
"""

import argparse
import json
import os
import statistics
import struct
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import gepa_toy  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, WebSocket, http, run_request, submit  # noqa: E402

TRAIN = 400


def scenario():
    scenario = gepa_toy.toy_scenario()
    state = scenario["state"]
    state["tasks"] = {
        "train": [{"task_id": f"train-{i}", "split": "train", "question": f"{i} + 1?"}
                  for i in range(TRAIN)],
        "test": [{"task_id": "heldout-0", "split": "test", "question": "0 * 2?"}],
    }
    state["taskset"]["splits"] = {"train": {"size": TRAIN}, "test": {"size": 1}}
    return scenario


def request_body(container_url):
    train = [f"train-{i}" for i in range(TRAIN)]
    body = run_request(container_url, manual_step=True)
    body["taskset"] = {"train_ids": train, "heldout_ids": ["heldout-0"]}
    body["task_pools"] = {"pareto": train, "minibatch": train, "reflection": train,
                          "heldout": ["heldout-0"]}
    body["stop_conditions"] = [{"kind": "max_rollouts", "n": TRAIN + 1}]
    return body


def rchar(pid):
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def feed_path(service, run_id):
    matches = list(service.tmp_path.rglob(f"{run_id}/events.jsonl"))
    assert matches, f"no feed for {run_id}"
    return matches[0]


def line_count(path):
    with open(path, "rb") as feed:
        return sum(1 for line in feed if line.strip())


def grow_feed(path, events):
    """Appends event lines until the feed holds `events` lines, numbered on
    from its own count as the engine numbers them."""
    have = line_count(path)
    with open(path, "a", encoding="utf-8") as feed:
        for seq in range(have + 1, events + 1):
            kind = "bench.frontier_updated" if seq % 2 else "bench.note"
            feed.write(json.dumps(
                {"fields": {"note": "x" * 120, "seq": seq}, "lane": "run",
                 "message": "bench padding", "sequence_number": seq,
                 "ts": "2026-01-01T00:00:00.123456789Z", "type": kind},
                separators=(",", ":"), sort_keys=True) + "\n")


def grow_optimizer_feed(path, events):
    """The optimizer feed grown to match: its own last line again, under each
    new sequence number."""
    with open(path, "rb") as feed:
        template = json.loads(feed.read().splitlines()[-1])
    have = template["sequence_number"]
    with open(path, "a", encoding="utf-8") as feed:
        for seq in range(have + 1, events + 1):
            template["sequence_number"] = seq
            feed.write(json.dumps(template, separators=(",", ":")) + "\n")


def step(service, run_id):
    status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=120)
    assert status == 200, (status, answer, service.log())
    return answer


def ping(ws):
    mask = os.urandom(4)
    ws.sock.sendall(bytes([0x89, 0x80]) + mask)


def frame(ws):
    """(opcode, payload) of the next frame."""
    first, second = ws._read(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", ws._read(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", ws._read(8))[0]
    return first & 0x0F, ws._read(length)


def next_status(ws):
    while True:
        received = ws.receive()
        assert received is not None, "stream closed"
        if received.get("type") in ("status", "terminal"):
            return received


def poll_once(ws):
    """A ping, answered, makes the stream poll at once: the first status frame
    after the pong is that poll's."""
    ping(ws)
    while frame(ws)[0] != 0xA:
        pass
    while True:
        opcode, payload = frame(ws)
        if opcode == 0x1 and json.loads(payload).get("type") in ("status", "terminal"):
            return


def measured(service, action):
    pid = service.process.pid
    before = rchar(pid)
    started = time.perf_counter()
    action()
    return time.perf_counter() - started, rchar(pid) - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--large", type=int, default=10_000)
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--warmup", type=int, default=6)
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if args.module_dir is not None:
        service_harness.MODULE_DIR = args.module_dir.resolve()

    with tempfile.TemporaryDirectory(prefix="quarn-step-bench-") as scratch:
        tmp_path = Path(scratch)
        with gepa_toy.task_container(tmp_path, scenario()) as container_url:
            service = Service(tmp_path, workers=2).start()
            try:
                runs = {}
                for size in ("small", "large"):
                    runs[size] = submit(service, request_body(container_url))["run_id"]
                # Claim, start, then into the seed's evaluation.
                for _ in range(4):
                    for run_id in runs.values():
                        step(service, run_id)
                feeds = {size: feed_path(service, run_id) for size, run_id in runs.items()}
                for size, events in (("small", args.small), ("large", args.large)):
                    grow_feed(feeds[size], max(events, line_count(feeds[size])))
                    grow_optimizer_feed(feeds[size].with_name("events.optimizer.jsonl"),
                                        line_count(feeds[size]))
                # The first steps after the growth read the grown feed and
                # store its lines in the run's event stream once.
                for _ in range(args.warmup):
                    for run_id in runs.values():
                        step(service, run_id)
                def open_stream(size):
                    ws = WebSocket(service, f"/runs/{runs[size]}/ws")
                    ws.send({"type": "subscribe", "since": line_count(feeds[size]) + 1000})
                    assert ws.receive()["type"] == "subscribed"
                    next_status(ws)
                    return ws

                streams = {size: open_stream(size) for size in runs}

                def poll(size):
                    # A stream whose poll met a failure (a database busy
                    # beyond its retries while a step writes) is closed by
                    # the service; it is opened again and polled anew.
                    try:
                        poll_once(streams[size])
                    except ConnectionError:
                        streams[size].close()
                        streams[size] = open_stream(size)
                        poll_once(streams[size])

                figures = {size: {"step_s": [], "step_bytes": [], "events_s": [],
                                  "events_bytes": [], "optimizer_s": [], "optimizer_bytes": [],
                                  "poll_s": [], "poll_bytes": [], "run_s": [],
                                  "run_bytes": [], "state_s": [], "state_bytes": []}
                           for size in runs}
                for _ in range(args.reps):
                    for size, run_id in runs.items():
                        seconds, read = measured(service, lambda: step(service, run_id))
                        figures[size]["step_s"].append(seconds)
                        figures[size]["step_bytes"].append(read)
                        last = line_count(feeds[size])
                        seconds, read = measured(service, lambda: http(
                            service, "GET", f"/runs/{run_id}/events?after_sequence={last}"))
                        figures[size]["events_s"].append(seconds)
                        figures[size]["events_bytes"].append(read)
                        seconds, read = measured(service, lambda: http(
                            service, "GET",
                            f"/runs/{run_id}/optimizer-events?after_sequence={last}"))
                        figures[size]["optimizer_s"].append(seconds)
                        figures[size]["optimizer_bytes"].append(read)
                        for route, key in (("", "run"), ("/state", "state")):
                            seconds, read = measured(service, lambda: http(
                                service, "GET", f"/runs/{run_id}{route}"))
                            figures[size][f"{key}_s"].append(seconds)
                            figures[size][f"{key}_bytes"].append(read)
                        # Whatever the step wrote is sent by the next poll;
                        # the poll measured is one with nothing new.
                        poll(size)
                        try:
                            seconds, read = measured(service,
                                                     lambda: poll_once(streams[size]))
                        except ConnectionError:
                            poll(size)
                            seconds, read = measured(service,
                                                     lambda: poll_once(streams[size]))
                        figures[size]["poll_s"].append(seconds)
                        figures[size]["poll_bytes"].append(read)
                for ws in streams.values():
                    ws.close()
                sizes = {size: line_count(feeds[size]) for size in runs}
            except BaseException:
                print(service.log(), file=sys.stderr)
                raise
            finally:
                service.stop()

    print(f"feed events: small {sizes['small']}, large {sizes['large']}; "
          f"medians of {args.reps} rounds")
    print(f"{'figure':<28}{'small':>14}{'large':>14}{'ratio':>9}")
    medians = {"sizes": sizes, "figures": {}}
    for key, label, scale, unit in (
            ("step_s", "step wall time", 1000, "ms"),
            ("step_bytes", "step bytes read", 1 / 1024, "KiB"),
            ("run_s", "GET /runs/{id}", 1000, "ms"),
            ("run_bytes", "/runs/{id} bytes read", 1 / 1024, "KiB"),
            ("state_s", "GET /runs/{id}/state", 1000, "ms"),
            ("state_bytes", "/state bytes read", 1 / 1024, "KiB"),
            ("events_s", "/events?after_sequence", 1000, "ms"),
            ("events_bytes", "/events bytes read", 1 / 1024, "KiB"),
            ("optimizer_s", "/optimizer-events?after_seq", 1000, "ms"),
            ("optimizer_bytes", "/optimizer-events bytes", 1 / 1024, "KiB"),
            ("poll_s", "WebSocket poll", 1000, "ms"),
            ("poll_bytes", "WebSocket poll bytes read", 1 / 1024, "KiB")):
        small = statistics.median(figures["small"][key])
        large = statistics.median(figures["large"][key])
        ratio = large / small if small else float("nan")
        medians["figures"][key] = {"label": label, "small": small, "large": large,
                                   "scale": scale, "unit": unit}
        print(f"{label:<28}{small * scale:>11.2f}{unit:>3}{large * scale:>11.2f}{unit:>3}"
              f"{ratio:>8.2f}x")
    if args.json is not None:
        args.json.write_text(json.dumps(medians, indent=1))


if __name__ == "__main__":
    main()
