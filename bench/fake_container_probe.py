#!/usr/bin/env python3
"""Throughput of the fake task container alone, measured with a bare client.

Starts tests/fakes/fake_task_container.py, scripts "POST /rollout" to answer
after a fixed latency, and drives it from one asyncio thread with W
concurrent connections, each sending ROUNDS rollouts one after another (the
shape of runtime_batch_bench: W workers, 4 rollouts each). The client does
no more than write a request and read the answer, so when this fraction of
W / L falls short as the engine's does, the fake is what holds both back.
The fake's CPU time per rollout is read from /proc.

    python3 bench/fake_container_probe.py [--latency-ms 100] [--rounds 4]
                                          [--workers 1,4,16,64] [--fresh]
                                          [--answer-first]

--fresh opens a new connection for every request instead of keeping one
per worker alive. --answer-first has the fake work out each answer before
its delay is over (the batch throughput bench's container).
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes",
                    "fake_task_container.py")


def cpu_seconds(pid):
    """User and system CPU time of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def control(url, path, body):
    request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


async def read_answer(reader):
    length = 0
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("connection closed before the answer")
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return await reader.readexactly(length)


def rollout_request(host, port, worker, index):
    body = json.dumps({"task": {"task_id": f"train-{index % 4}"},
                       "rollout_id": f"probe-{worker}-{index}"}).encode()
    head = (f"POST /rollout HTTP/1.1\r\nHost: {host}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


async def worker(host, port, index, rounds, fresh):
    connection = None
    for round_index in range(rounds):
        if connection is None:
            connection = await asyncio.open_connection(host, port)
        reader, writer = connection
        writer.write(rollout_request(host, port, index, round_index))
        await writer.drain()
        await read_answer(reader)
        if fresh:
            writer.close()
            connection = None
    if connection is not None:
        connection[1].close()


async def run_batch(host, port, workers, rounds, fresh):
    started = time.perf_counter()
    await asyncio.gather(*(worker(host, port, i, rounds, fresh) for i in range(workers)))
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency-ms", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--workers", default="1,4,16,64")
    parser.add_argument("--fresh", action="store_true")
    parser.add_argument("--answer-first", action="store_true",
                        help="the fake works out each answer before its delay is over, "
                             "as the batch throughput bench has it")
    args = parser.parse_args()

    fake = subprocess.Popen([sys.executable, FAKE], stdout=subprocess.PIPE, text=True)
    try:
        bound = json.loads(fake.stdout.readline())
        host, port, url = bound["host"], bound["port"], bound["url"]
        control(url, "/__control/script", {"routes": {"POST /rollout": [
            {"delay_ms": args.latency_ms, "action": "default", "sticky": True,
             "answer_first": args.answer_first}]}})
        print("W\trollouts\twall_s\tfraction\tfake_cpu_ms_per_rollout")
        for workers in (int(w) for w in args.workers.split(",")):
            cpu_before = cpu_seconds(fake.pid)
            wall = asyncio.run(run_batch(host, port, workers, args.rounds, args.fresh))
            cpu = cpu_seconds(fake.pid) - cpu_before
            rollouts = workers * args.rounds
            fraction = (rollouts / wall) / (workers / (args.latency_ms / 1000.0))
            print(f"{workers}\t{rollouts}\t{wall:.3f}\t{fraction:.3f}\t{1000 * cpu / rollouts:.2f}")
    finally:
        fake.terminate()
        fake.wait(timeout=10)


if __name__ == "__main__":
    main()
