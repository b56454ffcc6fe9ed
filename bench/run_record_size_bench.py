#!/usr/bin/env python3
"""The size of a run's Run record early and late in a long run: the record
is sent whole by GET /runs/{id}, in every WebSocket status frame and in every
item of GET /runs, so it must not grow with the run's history.

One manual-step run over `--train` train rows (its seed's full-train
evaluation in rollout jobs of `--chunk` rows, a rollout budget it never
reaches) is stepped with POST /runs/{id}/step until it has made `--small`
rollouts, then on until `--large`. At each point the bytes of the Run
record, of its `limits` member, of the run's item in GET /runs and of the
whole limit history (GET /runs/{id}/limits) are measured.

    PYTHONPATH=build/dev/python python3 bench/run_record_size_bench.py \\
        [--train 10000] [--chunk 250] [--small 100] [--large 10000]
        [--module-dir DIR] [--json FILE]
"""

import argparse
import json
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import gepa_toy  # noqa: E402
import service_harness  # noqa: E402
from service_harness import Service, http, submit  # noqa: E402
# The same run as the step benchmark: many train rows, a budget never reached.
from service_step_bench import request_body, scenario  # noqa: E402


def size(value):
    return len(json.dumps(value, separators=(",", ":")).encode())


def measure(service, run_id):
    _, run = http(service, "GET", f"/runs/{run_id}")
    _, listed = http(service, "GET", "/runs?limit=20")
    (item,) = [item for item in listed["items"] if item["run_id"] == run_id]
    _, limits = http(service, "GET", f"/runs/{run_id}/limits")
    return {
        "rollouts": run["totals"]["rollouts"],
        "record_bytes": size(run),
        "record_limits_bytes": size(run["limits"]),
        "list_item_bytes": size(item),
        "limit_events": (run["limits"] or {}).get("event_count"),
        "limits_route_bytes": size(limits),
    }


def step_until(service, run_id, rollouts):
    while True:
        status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=600)
        assert status == 200, answer
        _, run = http(service, "GET", f"/runs/{run_id}")
        if run["totals"]["rollouts"] >= rollouts:
            return
        assert not answer["terminal"], f"the run ended at {run['totals']['rollouts']} rollouts"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train", type=int, default=10000)
    parser.add_argument("--chunk", type=int, default=250)
    parser.add_argument("--small", type=int, default=100)
    parser.add_argument("--large", type=int, default=10000)
    parser.add_argument("--module-dir")
    parser.add_argument("--json")
    args = parser.parse_args()
    if args.module_dir:
        service_harness.MODULE_DIR = Path(args.module_dir).resolve()
    with tempfile.TemporaryDirectory(prefix="run-record-size-") as scratch:
        scratch = Path(scratch)
        with gepa_toy.task_container(scratch, scenario(args.train)) as container_url:
            service = Service(scratch, workers=2, agent_dir=service_harness.fake_codex_dir(scratch))
            service.start(timeout=60)
            try:
                run_id = submit(service, request_body(container_url, args.train,
                                                      args.chunk))["run_id"]
                points = []
                for rollouts in (args.small, args.large):
                    step_until(service, run_id, rollouts)
                    points.append(measure(service, run_id))
            finally:
                service.stop()
    small, large = points
    print(f"{'':24}{'early':>12}{'late':>12}{'late/early':>12}")
    for key in ("rollouts", "record_bytes", "record_limits_bytes", "list_item_bytes",
                "limit_events", "limits_route_bytes"):
        early, late = small[key], large[key]
        ratio = f"{late / early:.2f}" if early else "-"
        print(f"{key:24}{early!s:>12}{late!s:>12}{ratio:>12}")
    if args.json:
        Path(args.json).write_text(json.dumps({"early": small, "late": large}, indent=2))


if __name__ == "__main__":
    main()
