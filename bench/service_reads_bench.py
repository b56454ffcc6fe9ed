#!/usr/bin/env python3
"""The service's read routes on a small and a large run, and the run list on
a small and a large workspace, side by side in one process.

Two runs of the toy task go through one `gepa_serve` (its worker slots, the
fake task container): a small one on a few train rows and a large one on
many, whose event feed reaches about 10,000 events. Then GET /runs/{id},
GET /runs/{id}/state and GET /runs/{id}/limits (the limit snapshot the Run
record carries whole) are asked of each run in turn, --reps times, and the
medians are reported with the large / small ratio and the answers' sizes.

For the list, the service's database is copied twice with its requests
replaced by finished ones (copies of the small run's row under new ids and
submission times): 10 in one copy and --runs in the other. A service on each
answers GET /runs?limit=20, in turn, --reps times. The small workspace's page
holds 10 runs and the large one's 20, so the time per listed run is reported
too; and the large workspace's last page (a cursor near its end).

    PYTHONPATH=build/dev/python python3 bench/service_reads_bench.py
        [--small-train 2] [--large-train 2000] [--runs 5000] [--reps 30] [--module-dir DIR]
        [--json FILE]

With --json the medians are also written to FILE, for
bench/service_costs_compare.py to set two builds side by side.

Target: every large figure at most 1.5 times its small one.
"""

import argparse
import json
import sqlite3
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from gepa_toy import task_container, sized_scenario  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, http, run_request, submit, wait_terminal  # noqa: E402


def scenario(train, heldout):
    return sized_scenario(train, heldout)


def request_for(container_url, train, heldout):
    train_ids = [f"train-{i}" for i in range(train)]
    heldout_ids = [f"heldout-{i}" for i in range(heldout)]
    body = run_request(container_url)
    body["taskset"] = {"train_ids": train_ids, "heldout_ids": heldout_ids}
    body["task_pools"] = {"pareto": train_ids, "minibatch": train_ids, "reflection": train_ids,
                          "heldout": heldout_ids}
    body["stop_conditions"] = [{"kind": "max_rollouts", "n": train + heldout}]
    return body


def timed_get(url):
    started = time.perf_counter()
    with urllib.request.urlopen(url, timeout=120) as response:
        body = response.read()
        assert response.status == 200, (url, response.status)
    return time.perf_counter() - started, len(body)


def measure(pairs, reps):
    """Median seconds and answer bytes of each URL, asked in turn."""
    times = {name: [] for name, _ in pairs}
    sizes = {}
    for name, url in pairs:  # one warm-up each
        timed_get(url)
    for _ in range(reps):
        for name, url in pairs:
            seconds, size = timed_get(url)
            times[name].append(seconds)
            sizes[name] = size
    return {name: (statistics.median(values), sizes[name]) for name, values in times.items()}


def event_count(service, run_id):
    status, page = http(service, "GET", f"/runs/{run_id}/events", timeout=120)
    assert status == 200, (status, page)
    return len(page["events"])


def report(title, rows, collected=None):
    if collected is not None:
        for label, small, large in rows:
            collected[label.strip()] = {"small": small[0], "large": large[0],
                                        "small_bytes": small[1], "large_bytes": large[1]}
    print(title)
    print(f"  {'read':<34} {'small ms':>10} {'large ms':>10} {'ratio':>7}"
          f" {'small B':>10} {'large B':>10}")
    for label, small, large in rows:
        print(f"  {label:<34} {small[0] * 1e3:>10.2f} {large[0] * 1e3:>10.2f}"
              f" {large[0] / small[0]:>7.2f} {small[1]:>10} {large[1]:>10}")


def workspace_copy(source, target, count, template_request_id):
    """`target`: `source` with its requests replaced by `count` finished
    copies of the template request."""
    with sqlite3.connect(source) as src, sqlite3.connect(target) as dst:
        src.backup(dst)
    connection = sqlite3.connect(target)
    with connection:
        columns = [row[1] for row in connection.execute("PRAGMA table_info(run_requests)")]
        template = connection.execute("SELECT * FROM run_requests WHERE request_id = ?",
                                      (template_request_id,)).fetchone()
        connection.execute("DELETE FROM run_requests")
        placeholders = ", ".join("?" for _ in columns)
        rows = []
        for index in range(count):
            row = dict(zip(columns, template))
            row["request_id"] = f"req-{index:06d}"
            row["run_id"] = f"bench-run-{index:06d}"
            row["status"] = "completed"
            row["idempotency_key"] = None
            # Distinct times, with ties, in an order unlike the ids'.
            second = (index * 7919) % (count * 2)
            row["submitted_at"] = time.strftime("%Y-%m-%d %H:%M:%S",
                                                time.gmtime(1_700_000_000 + second))
            rows.append([row[name] for name in columns])
        connection.executemany(
            f"INSERT INTO run_requests ({', '.join(columns)}) VALUES ({placeholders})", rows)
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--small-train", type=int, default=2)
    parser.add_argument("--large-train", type=int, default=2000)
    parser.add_argument("--heldout", type=int, default=1)
    parser.add_argument("--runs", type=int, default=5000)
    parser.add_argument("--reps", type=int, default=30)
    # A copy of the module for the services, so that a build may go on meanwhile.
    parser.add_argument("--module-dir", type=Path, default=service_harness.MODULE_DIR)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    collected = {}
    service_harness.MODULE_DIR = args.module_dir

    with tempfile.TemporaryDirectory(prefix="service-reads-bench-") as scratch:
        directory = Path(scratch)
        total_train = max(args.small_train, args.large_train)
        with task_container(directory, scenario(total_train, args.heldout)) as container_url:
            service = Service(directory / "runs-service", workers=2,
                              agent_dir=service_harness.fake_codex_dir(directory))
            (directory / "runs-service").mkdir()
            service.start()
            try:
                small = submit(service, request_for(container_url, args.small_train, args.heldout))
                large = submit(service, request_for(container_url, args.large_train, args.heldout))
                started = time.perf_counter()
                for run in (small, large):
                    status = wait_terminal(service, run["run_id"], timeout=3600)
                    assert status == "succeeded", (status, service.log())
                print(f"runs finished in {time.perf_counter() - started:.1f} s: "
                      f"small {event_count(service, small['run_id'])} events, "
                      f"large {event_count(service, large['run_id'])} events")
                _, record = http(service, "GET", f"/runs/{large['run_id']}")
                members = sorted(((len(json.dumps(value)), name) for name, value in record.items()),
                                 reverse=True)
                print("largest members of the large run's Run record: " +
                      ", ".join(f"{name} {size} B" for size, name in members[:4]))
                if isinstance(record.get("limits"), dict):
                    print(f"  its limit snapshot holds {len(record['limits'].get('events', []))}"
                          " limit events")
                base = service.url
                pairs = []
                routes = ("", "/state", "/limits")
                for route in routes:
                    for name, run in (("small", small), ("large", large)):
                        pairs.append((f"{route}|{name}", f"{base}/runs/{run['run_id']}{route}"))
                results = measure(pairs, args.reps)
                report("run reads (median of --reps, small run / large run)",
                       [(f"GET /runs/{{id}}{route}", results[f"{route}|small"],
                         results[f"{route}|large"]) for route in routes], collected)
                connection = sqlite3.connect(service.db_path)
                template = connection.execute(
                    "SELECT request_id FROM run_requests WHERE run_id = ?",
                    (small["run_id"],)).fetchone()[0]
                connection.close()
            finally:
                service.stop()

            listing = {}
            for name, count in (("small", 10), ("large", args.runs)):
                folder = directory / f"list-{name}"
                folder.mkdir()
                workspace_copy(service.db_path, folder / "service.sqlite", count, template)
                listing[name] = Service(folder, workers=2,
                                        agent_dir=service_harness.fake_codex_dir(folder))
            try:
                for listed in listing.values():
                    listed.start()
                last = max(args.runs - 20, 0)
                pairs = [("small", f"{listing['small'].url}/runs?limit=20"),
                         ("large", f"{listing['large'].url}/runs?limit=20"),
                         ("large-last", f"{listing['large'].url}/runs?limit=20&cursor={last}")]
                results = measure(pairs, args.reps)
                small_items, large_items = min(10, 20), min(args.runs, 20)
                per_item = lambda key, items: (results[key][0] / items, results[key][1])  # noqa: E731
                report(f"run list (10 runs / {args.runs} finished runs)", [
                    ("GET /runs?limit=20", results["small"], results["large"]),
                    ("  per listed run", per_item("small", small_items),
                     per_item("large", large_items)),
                    (f"  last page (cursor={last})", results["small"], results["large-last"]),
                ], collected)
            finally:
                for listed in listing.values():
                    listed.stop()
    if args.json is not None:
        args.json.write_text(json.dumps(collected, indent=1))


if __name__ == "__main__":
    main()
