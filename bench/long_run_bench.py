#!/usr/bin/env python3
"""Whether a long service run costs the same per generation at its end as at
its start: its storage, the service's memory, every answer about it and the
engine's own time.

One run through one `gepa_serve` (two worker slots) against the fake task
container: --train rows (300 by default) and --heldout held-out rows (50),
--generations generations (60) of one proposal each on a minibatch of
--minibatch rows (4), proposed by the fake coding agent with every proposal
new (its parent's prompt with a marker of its own, "[vN]"). The container
gives each marker a small bonus or malus, so that candidates accumulate and
some of them are accepted.

At generation 1, 5 and every tenth generation (and at the end) it reports:
  - the run directory's bytes, and bytes per rollout stored;
  - the run workspace's bytes by table (sqlite's dbstat, else page counts);
  - the service's resident memory (VmRSS), and at the end again after
    --after-wait seconds (60 by default);
  - each answer's size and time: GET /runs/ID, GET /runs, the first
    WebSocket "status" frame of a subscription without `since` (after the
    replay of the run's events so far, filtered out here), /state (and its bytes per candidate x train
    row), /storage and /limits;
  - the service's CPU (cores) over --cpu-window seconds with no stream open
    and with four streams following the run (once their replays are done);
  - the engine's seconds per generation over the last ten generations (the
    times of the run's "generation_boundary" checkpoints).
A last table sets generation 60 (or the last sampled) against generation 5.

    PYTHONPATH=build/dev/python python3 bench/long_run_bench.py
        [--train 300] [--heldout 50] [--generations 60] [--minibatch 4]
        [--after-wait 60] [--cpu-window 5] [--json FILE] [--keep DIR]

A quick look: --train 40 --heldout 5 --generations 12 --after-wait 5
--cpu-window 2. With --finish-frames, the first frame is also timed again and
again from the last generation until the run has ended, and three times after:
the frames of streams that come for the run's finish and its end.

Targets (generation 60 against 5): RSS at most max(1.5x, +150 MB), also after
the wait; GET /runs/ID, GET /runs and the first frame at most 2x + 50 ms; CPU
with four streams at most 0.2 core above none; /state bytes per candidate x
train row at most 1.5x; bytes per rollout at most 1.5x; seconds per
generation at most 1.5x.
"""

import argparse
import datetime
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from gepa_toy import task_container, sized_scenario  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, WebSocket, http, run_request, submit  # noqa: E402

MIB = 1024 * 1024


def scenario(train, heldout, generations):
    base = sized_scenario(train, heldout)
    state = base["state"]
    rollout = state["rollout"]
    # Rows differ from each other, so the frontier holds more than one best.
    rollout["default_reward"] = 0.3
    rollout["rewards"] = {f"train-{i}": round(0.2 + 0.4 * ((i * 37) % 11) / 10, 3)
                          for i in range(train)}
    # Every third marker helps, the others hurt: a child is accepted when it
    # carries one more helping marker than its parent.
    keywords = {}
    for number in range(1, 4 * generations + 8):
        keywords[f"[v{number}]"] = 0.004 if number % 3 == 0 else -0.01
    rollout["keyword_rewards"] = keywords
    return base


def request_for(container_url, train, heldout, generations, minibatch):
    train_ids = [f"train-{i}" for i in range(train)]
    heldout_ids = [f"heldout-{i}" for i in range(heldout)]
    body = run_request(container_url)
    body["taskset"] = {"train_ids": train_ids, "heldout_ids": heldout_ids}
    body["task_pools"] = {"pareto": train_ids, "minibatch": train_ids, "reflection": train_ids,
                          "heldout": heldout_ids}
    # Room for every generation's minibatch twice, the accepted children's
    # full evaluations and the held-out rows.
    rollouts = train * (generations + 2) + heldout * (generations + 2) + 4 * minibatch * generations
    body["stop_conditions"] = [{"kind": "max_generations", "n": generations},
                               {"kind": "max_rollouts", "n": rollouts}]
    body.setdefault("advanced", {}).setdefault("pipeline", {}).update(
        {"proposals_per_generation": 1, "minibatch_size": minibatch})
    return body


def timed_get(url, timeout=300):
    started = time.perf_counter()
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            body = response.read()
            status = response.status
    except urllib.error.HTTPError as error:
        raise AssertionError(f"GET {url} answered {error.code}: "
                             f"{error.read()[:2000].decode(errors='replace')}") from None
    return time.perf_counter() - started, len(body), status, body


def first_status_frame(service, run_id):
    """Seconds from the subscribe frame to the first "status" frame, and its bytes."""
    socket = WebSocket(service, f"/runs/{run_id}/ws", timeout=300)
    try:
        started = time.perf_counter()
        socket.send({"type": "subscribe", "kinds": ["none.such"]})
        while True:
            frame = socket.receive()
            if frame is None:
                return None, 0
            if frame.get("type") in ("status", "terminal"):
                return time.perf_counter() - started, len(json.dumps(frame))
    finally:
        socket.close()


def finish_frame(service, run_id):
    """One first frame with what the run record said just before it."""
    _, record = http(service, "GET", f"/runs/{run_id}", timeout=300)
    seconds, _ = first_status_frame(service, run_id)
    return {"seconds": seconds, "status": record.get("status"), "phase": record.get("phase")}


def print_finish_frames(frames):
    timed = sorted(frame["seconds"] for frame in frames if frame["seconds"] is not None)
    if not timed:
        return
    slowest = max(frames, key=lambda frame: frame["seconds"] or 0)
    print(f"first frames from the last generation to after the end: {len(timed)}, median "
          f"{timed[len(timed) // 2] * 1e3:.1f} ms, slowest {slowest['seconds'] * 1e3:.1f} ms "
          f"(the record said {slowest['status']}, {slowest['phase']})")
    sys.stdout.flush()


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def cpu_cores(pid, seconds):
    started_cpu, started = cpu_seconds(pid), time.perf_counter()
    time.sleep(seconds)
    return (cpu_seconds(pid) - started_cpu) / (time.perf_counter() - started)


class Streams:
    """Four WebSocket streams following the run, each read on a thread of its
    own. Each first replays the run's events so far (its subscription has no
    `since`); `wait_followed` waits until every one has sent its first
    "status" frame, after which the streams only follow the run."""

    def __init__(self, service, run_id, count=4):
        self.sockets = []
        self.threads = []
        self.frames = 0
        self.followed = [threading.Event() for _ in range(count)]
        for index in range(count):
            socket = WebSocket(service, f"/runs/{run_id}/ws", timeout=600)
            socket.send({"type": "subscribe"})
            self.sockets.append(socket)
            thread = threading.Thread(target=self._drain, args=(socket, self.followed[index]),
                                      daemon=True)
            thread.start()
            self.threads.append(thread)

    def _drain(self, socket, followed):
        try:
            while True:
                frame = socket.receive()
                if frame is None:
                    break
                self.frames += 1
                if frame.get("type") in ("status", "terminal"):
                    followed.set()
        except (OSError, ConnectionError, ValueError):
            pass
        followed.set()

    def wait_followed(self, timeout=600):
        for index, followed in enumerate(self.followed):
            if not followed.wait(timeout):
                raise AssertionError(f"stream {index} sent no status frame in {timeout} s")

    def close(self):
        for socket in self.sockets:
            socket.close()
        for thread in self.threads:
            thread.join(timeout=30)


def directory_bytes(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except OSError:
                pass
    return total


def table_bytes(db_path):
    """Bytes by table (and index) of the run workspace, largest first."""
    connection = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=60)
    try:
        try:
            rows = connection.execute(
                "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC").fetchall()
            return {name: size for name, size in rows}
        except sqlite3.DatabaseError:
            # Without dbstat: the bytes of each table's rows as stored.
            names = [row[0] for row in connection.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")]
            sizes = {}
            for name in names:
                columns = [row[1] for row in connection.execute(f'PRAGMA table_info("{name}")')]
                total = " + ".join(f'COALESCE(length("{column}"), 0)' for column in columns)
                sizes[name] = connection.execute(
                    f'SELECT COALESCE(SUM({total}), 0) FROM "{name}"').fetchone()[0]
            return sizes
    finally:
        connection.close()


def generation_times(db_path, run_id):
    """(generation, unix seconds) of the run's generation boundaries."""
    connection = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=60)
    try:
        rows = connection.execute(
            "SELECT snapshot_json IS NOT NULL, created_at, checkpoint_json FROM checkpoints "
            "WHERE run_id = ? AND checkpoint_kind = 'generation_boundary' "
            "ORDER BY sequence_number", (run_id,)).fetchall()
    except sqlite3.DatabaseError:
        return []
    finally:
        connection.close()
    out = []
    for index, (_, created_at, _) in enumerate(rows):
        try:
            when = datetime.datetime.fromisoformat(created_at.replace("Z", "+00:00")).timestamp()
        except (ValueError, AttributeError):
            continue
        out.append((index, when))
    return out


def seconds_per_generation(times, generation, span=10):
    earlier = [when for index, when in times if index <= max(generation - span, 0)]
    later = [when for index, when in times if index <= generation]
    if not earlier or not later or len(later) - len(earlier) < 1:
        return None
    return (later[-1] - earlier[-1]) / max(len(later) - len(earlier), 1)


def sample(service, run_id, run_dir, generation, record, args):
    base = service.url
    figures = {"generation": generation}
    figures["rss"] = resident_bytes(service.process.pid)
    figures["dir_bytes"] = directory_bytes(run_dir)
    rollouts = (record.get("totals") or {}).get("rollouts") or 0
    figures["rollouts"] = rollouts
    figures["bytes_per_rollout"] = figures["dir_bytes"] / rollouts if rollouts else None
    figures["candidates"] = record.get("candidate_count") or 0
    workspace = run_dir / "workspace.sqlite"
    figures["tables"] = table_bytes(workspace) if workspace.exists() else {}
    answers = {}
    for name, path in (("run", f"/runs/{run_id}"), ("list", "/runs"),
                       ("state", f"/runs/{run_id}/state"),
                       ("storage", f"/runs/{run_id}/storage"),
                       ("limits", f"/runs/{run_id}/limits")):
        seconds, size, status, _ = timed_get(base + path)
        answers[name] = {"seconds": seconds, "bytes": size, "status": status}
    seconds, size = first_status_frame(service, run_id)
    answers["first_frame"] = {"seconds": seconds, "bytes": size, "status": 101}
    cells = max(figures["candidates"], 1) * args.train
    answers["state"]["bytes_per_cell"] = answers["state"]["bytes"] / cells
    figures["answers"] = answers
    figures["cpu_no_stream"] = cpu_cores(service.process.pid, args.cpu_window)
    streams = Streams(service, run_id)
    try:
        # Their replays read the whole feed once each: the cost of following
        # the run is what comes after.
        streams.wait_followed()
        figures["cpu_four_streams"] = cpu_cores(service.process.pid, args.cpu_window)
    finally:
        streams.close()
    figures["seconds_per_generation"] = seconds_per_generation(
        generation_times(workspace, run_id), generation)
    return figures


def print_sample(figures):
    answers = figures["answers"]
    per_rollout = figures["bytes_per_rollout"]
    spg = figures["seconds_per_generation"]
    print(f"generation {figures['generation']}: {figures['rollouts']} rollouts, "
          f"{figures['candidates']} candidates; run dir {figures['dir_bytes'] / MIB:.1f} MiB"
          + (f" ({per_rollout / 1024:.1f} KiB per rollout)" if per_rollout else "")
          + f"; service RSS {figures['rss'] / MIB:.1f} MiB"
          + (f"; {spg:.2f} s per generation" if spg is not None else ""))
    tables = sorted(figures["tables"].items(), key=lambda item: -item[1])[:8]
    print("  workspace by table: " + ", ".join(f"{name} {size / MIB:.2f} MiB"
                                               for name, size in tables))
    for name in ("run", "list", "first_frame", "state", "storage", "limits"):
        answer = answers[name]
        seconds = answer["seconds"]
        extra = (f", {answer['bytes_per_cell']:.1f} B per candidate x train row"
                 if name == "state" else "")
        print(f"  {name:<12} {answer['bytes']:>10} B "
              + (f"{seconds * 1e3:>9.1f} ms" if seconds is not None else "        -")
              + extra)
    print(f"  service CPU: {figures['cpu_no_stream']:.2f} cores with no stream, "
          f"{figures['cpu_four_streams']:.2f} with four")
    sys.stdout.flush()


def compare(early, late, after):
    rows = []

    def ratio(name, a, b, limit):
        verdict = "ok" if a is not None and b is not None and b <= limit(a) else "OVER"
        rows.append((name, a, b, verdict))

    ratio("RSS (MiB)", early["rss"] / MIB, late["rss"] / MIB, lambda a: max(1.5 * a, a + 150))
    if after is not None:
        ratio("RSS after the wait (MiB)", early["rss"] / MIB, after / MIB,
              lambda a: max(1.5 * a, a + 150))
    for name in ("run", "list", "first_frame"):
        a = early["answers"][name]["seconds"]
        b = late["answers"][name]["seconds"]
        ratio(f"{name} (ms)", a * 1e3 if a else None, b * 1e3 if b else None,
              lambda a: 2 * a + 50)
    ratio("CPU four streams above none (cores)",
          early["cpu_four_streams"] - early["cpu_no_stream"],
          late["cpu_four_streams"] - late["cpu_no_stream"], lambda a: 0.2)
    ratio("/state B per candidate x row", early["answers"]["state"]["bytes_per_cell"],
          late["answers"]["state"]["bytes_per_cell"], lambda a: 1.5 * a)
    if early["bytes_per_rollout"] and late["bytes_per_rollout"]:
        ratio("KiB per rollout", early["bytes_per_rollout"] / 1024,
              late["bytes_per_rollout"] / 1024, lambda a: 1.5 * a)
    if early["seconds_per_generation"] and late["seconds_per_generation"]:
        ratio("s per generation", early["seconds_per_generation"],
              late["seconds_per_generation"], lambda a: 1.5 * a)
    print(f"generation {late['generation']} against generation {early['generation']}:")
    for name, a, b, verdict in rows:
        fa = f"{a:.2f}" if a is not None else "-"
        fb = f"{b:.2f}" if b is not None else "-"
        print(f"  {name:<38} {fa:>10} {fb:>10}  {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--train", type=int, default=300)
    parser.add_argument("--heldout", type=int, default=50)
    parser.add_argument("--generations", type=int, default=60)
    parser.add_argument("--minibatch", type=int, default=4)
    parser.add_argument("--after-wait", type=float, default=60.0)
    parser.add_argument("--cpu-window", type=float, default=5.0)
    parser.add_argument("--timeout", type=float, default=7200.0)
    parser.add_argument("--module-dir", type=Path, default=service_harness.MODULE_DIR)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--keep", type=Path, help="copy the service folder here at the end")
    parser.add_argument("--finish-frames", action="store_true",
                        help="from the last generation on, time first frames one after another "
                             "until the run has ended (and a few after)")
    args = parser.parse_args()
    service_harness.MODULE_DIR = args.module_dir

    marks = sorted({1, 5, *range(10, args.generations + 1, 10)})
    samples = []
    finish_frames = []
    after = None
    with tempfile.TemporaryDirectory(prefix="long-run-bench-") as scratch:
        directory = Path(scratch)
        with task_container(directory, scenario(args.train, args.heldout,
                                                args.generations)) as container_url:
            agent = service_harness.fake_codex_dir(
                directory, "--vary-count", str(directory / "variants.count"))
            (directory / "runs-service").mkdir()
            service = Service(directory / "runs-service", workers=2, agent_dir=agent)
            service.start()
            try:
                idle_rss = resident_bytes(service.process.pid)
                print(f"service RSS before the run: {idle_rss / MIB:.1f} MiB")
                run = submit(service, request_for(container_url, args.train, args.heldout,
                                                  args.generations, args.minibatch))
                run_id = run["run_id"]
                started = time.monotonic()
                run_dir = None
                pending = list(marks)
                while True:
                    status, record = http(service, "GET", f"/runs/{run_id}", timeout=300)
                    assert status == 200, (status, record)
                    if run_dir is None:
                        connection = sqlite3.connect(service.db_path, timeout=60)
                        row = connection.execute(
                            "SELECT run_dir FROM run_requests WHERE run_id = ?",
                            (run_id,)).fetchone()
                        connection.close()
                        if row and row[0]:
                            run_dir = Path(row[0])
                            if not run_dir.is_absolute():
                                run_dir = service.db_path.parent / run_dir
                    generation = record.get("generation") or 0
                    ended = record["status"] in ("succeeded", "failed", "cancelled")
                    if run_dir is not None and pending and generation >= pending[0] and not ended:
                        while pending and generation >= pending[0]:
                            pending.pop(0)
                        figures = sample(service, run_id, run_dir, generation, record, args)
                        samples.append(figures)
                        print_sample(figures)
                    if (args.finish_frames and not ended and run_dir is not None
                            and generation >= args.generations):
                        finish_frames.append(finish_frame(service, run_id))
                        continue
                    if ended:
                        break
                    if time.monotonic() - started > args.timeout:
                        raise AssertionError(f"the run did not end in {args.timeout} s: "
                                             f"{json.dumps(record)[:2000]}")
                    time.sleep(0.5)
                print(f"run {record['status']} after {time.monotonic() - started:.0f} s, "
                      f"generation {record.get('generation')}")
                if args.finish_frames:
                    # The first frames of streams that come for the run's end.
                    for _ in range(3):
                        finish_frames.append(finish_frame(service, run_id))
                    print_finish_frames(finish_frames)
                if record["status"] != "succeeded":
                    print(service.log())
                end_rss = resident_bytes(service.process.pid)
                time.sleep(args.after_wait)
                after = resident_bytes(service.process.pid)
                print(f"service RSS at the end {end_rss / MIB:.1f} MiB, "
                      f"{args.after_wait:.0f} s later {after / MIB:.1f} MiB")
                if run_dir is not None:
                    final = sample(service, run_id, run_dir, record.get("generation") or 0,
                                   record, args)
                    final["rss_after_wait"] = after
                    samples.append(final)
                    print("after the end:")
                    print_sample(final)
            finally:
                service.stop()
                if args.keep is not None:
                    shutil.copytree(directory / "runs-service", args.keep, dirs_exist_ok=True)
    early = next((figures for figures in samples if figures["generation"] >= 5), None)
    running = [figures for figures in samples if "rss_after_wait" not in figures]
    late = running[-1] if running else None
    if early is not None and late is not None and late is not early:
        compare(early, late, after)
    if args.json is not None:
        args.json.write_text(json.dumps({"samples": samples, "rss_after_wait": after,
                                         "finish_frames": finish_frames}, indent=1))


if __name__ == "__main__":
    main()
