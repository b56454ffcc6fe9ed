"""gepa_serve started in a subprocess: /health and /service/stop, a second
start refused, a restart on the same database after SIGTERM and after
SIGKILL, and a standard WebSocket client streaming a fixture run to its
terminal frame."""

import asyncio
import contextlib
import http.client
import inspect
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest
import websockets

import _quarn_radizarari as q

START_TIMEOUT = 30.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request(port, method, path, timeout=10.0):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class Service:
    """One gepa_serve process; ended (and reaped) by stop()."""

    def __init__(self, tmp_path, db_path, port=None):
        self.port = port or free_port()
        env = dict(os.environ)
        env["GEPA_HOME"] = str(tmp_path / "gepa_home")
        env.pop("QUARN_GEPA_SERVICE_TOKEN", None)
        code = ("import _quarn_radizarari as q\n"
                f"q.gepa_serve({str(db_path)!r}, bind_addr='127.0.0.1:{self.port}', workers=2)\n")
        self.process = subprocess.Popen([sys.executable, "-c", code], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(self.process.stderr.read().decode())
            with contextlib.suppress(OSError):
                status, _ = request(self.port, "GET", "/health", timeout=2.0)
                if status == 200:
                    return self
            time.sleep(0.05)
        raise AssertionError("service did not answer /health")

    def stop(self, signal_number=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def started(tmp_path):
    services = []

    def start(db_path=None, port=None):
        service = Service(tmp_path, db_path or tmp_path / "service.sqlite", port)
        services.append(service)
        return service.wait_ready()

    yield start
    for service in services:
        service.stop(signal.SIGKILL)


def insert_request(db_path, request_id, run_id, status, run_dir="", manual_step=1):
    # Manual-step requests are never claimed by a worker slot, so the row
    # stays as written while the test looks at it.
    with contextlib.closing(sqlite3.connect(db_path, timeout=10)) as db:
        db.execute(
            "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json,"
            " container_url, cache_mode, cache_namespace, output_dir, run_dir, manual_step,"
            " submitted_at, updated_at) VALUES (?, ?, ?, 'fixture', '{}', '', 'off', '', ?, ?, ?,"
            " '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            (request_id, run_id, status, run_dir, run_dir, manual_step))
        db.commit()


def test_signature_and_argument_checks():
    assert inspect.signature(q.gepa_serve).parameters.keys() == {
        "db_path", "bind_addr", "worker_id", "lease_seconds", "workers", "instance_id",
        "outage_window_seconds", "outage_first_wait_seconds", "proposer_first_retry_wait_seconds",
        "disk_soft_limit_gb", "disk_hard_limit_gb"}
    assert q.gepa_serve.__doc__ is None
    with pytest.raises(TypeError, match="bind_addr"):
        q.gepa_serve("x.sqlite", bind_addr=None)
    with pytest.raises(TypeError, match="lease_seconds"):
        q.gepa_serve("x.sqlite", lease_seconds=None)
    with pytest.raises(OverflowError):
        q.gepa_serve("x.sqlite", workers=-1)
    with pytest.raises(TypeError):
        q.gepa_serve(b"x.sqlite")
    # A disk budget that could hold nothing, or whose hard limit is under its
    # soft one, is refused before anything starts.
    with pytest.raises(q.ConfigError, match="disk_budget.soft_limit_gb must be > 0"):
        q.gepa_serve("x.sqlite", disk_soft_limit_gb=0)
    with pytest.raises(q.ConfigError, match=r"disk_budget.hard_limit_gb \(1\) must be >="):
        q.gepa_serve("x.sqlite", disk_soft_limit_gb=2, disk_hard_limit_gb=1)


def test_health_and_stop_idle_then_busy(started, tmp_path):
    service = started()
    status, body = request(service.port, "GET", "/health")
    assert status == 200
    health = json.loads(body)
    assert health["status"] == "ok"
    assert health["process"]["pid"] == service.process.pid

    status, body = request(service.port, "POST", "/service/stop")
    assert status == 200
    assert json.loads(body) == {"instance_id": None, "message": "no active runs; service may stop",
                                "status": "ok"}

    insert_request(tmp_path / "service.sqlite", "runreq_q", "run-q", "queued")
    status, body = request(service.port, "POST", "/service/stop")
    assert status == 409
    error = json.loads(body)["error"]
    assert error["code"] == "service_stop_refused_runs_active"
    assert error["detail"] == {"active_run_count": 1, "instance_id": None}
    assert error["message"] == "refuse-stop: 1 run(s) are still queued, leased, or running"
    # The service keeps running either way.
    assert request(service.port, "GET", "/health")[0] == 200


def test_second_start_on_the_same_database_is_refused(started, tmp_path):
    first = started()
    second = Service(tmp_path, tmp_path / "service.sqlite")
    try:
        assert second.process.wait(timeout=30) != 0
        stderr = second.process.stderr.read().decode()
        assert "ConfigError" in stderr
        assert f"already_running: already running pid={first.process.pid}" in stderr
    finally:
        second.stop()


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL])
def test_restart_after_the_owner_is_ended(started, tmp_path, signal_number):
    first = started()
    port = first.port
    first.stop(signal_number)
    second = started(port=port)
    status, body = request(second.port, "GET", "/whoami")
    assert status == 200
    whoami = json.loads(body)
    assert whoami["pid"] == second.process.pid
    services = tmp_path / "gepa_home" / "services"
    stale = [name for name in os.listdir(services) if ".stale-" in name]
    if signal_number == signal.SIGTERM:
        # SIGTERM stops the service in order: it leaves nothing behind that
        # the next start would take for a crashed owner.
        assert first.process.returncode == 0
        assert stale == []
    else:
        assert stale


def test_websocket_client_streams_a_fixture_run_to_its_terminal_frame(started, tmp_path):
    run_dir = tmp_path / "runs" / "run-done"
    run_dir.mkdir(parents=True)
    with open(run_dir / "events.jsonl", "w") as feed:
        for seq, kind in enumerate(["gepa.run.started", "usage.tick", "gepa.run.completed"], 1):
            feed.write(json.dumps({"fields": {}, "lane": "run", "message": kind,
                                   "sequence_number": seq, "ts": "2026-01-01T00:00:00Z",
                                   "type": kind}) + "\n")
    service = started()
    insert_request(tmp_path / "service.sqlite", "runreq_done", "run-done", "completed",
                   run_dir=str(run_dir), manual_step=0)

    async def stream():
        frames = []
        async with websockets.connect(f"ws://127.0.0.1:{service.port}/runs/run-done/ws",
                                      open_timeout=10, close_timeout=5) as socket_:
            await socket_.send(json.dumps({"type": "subscribe"}))
            async for message in socket_:
                frames.append(json.loads(message))
        return frames

    frames = asyncio.run(asyncio.wait_for(stream(), timeout=30))
    assert frames[0] == {"kinds": ["*"], "replay": False, "type": "subscribed"}
    assert frames[-1]["type"] == "terminal"
    assert frames[-1]["replay"] is False
    assert frames[-1]["run"]["status"] == "succeeded"
    assert all(frame["type"] == "event" for frame in frames[1:-1])
    assert [frame["seq"] for frame in frames[1:-1]] == sorted(frame["seq"] for frame in frames[1:-1])


def test_websocket_streams_opened_after_others_replay_only_what_follows_since(started, tmp_path):
    # Each stream after the first starts from what the service kept of the
    # feed when the one before read it: what each is sent still depends only
    # on its own `since` and kinds, never on the streams before it.
    run_dir = tmp_path / "runs" / "run-read"
    run_dir.mkdir(parents=True)
    kinds = ["gepa.run.started", "usage.tick", "frontier_updated", "usage.tick",
             "usage.tick", "frontier_updated", "usage.tick", "gepa.run.completed"]

    def write_lines(first, last):
        with open(run_dir / "events.jsonl", "a") as feed:
            for seq in range(first, last + 1):
                kind = kinds[seq - 1]
                feed.write(json.dumps({"fields": {"n": seq}, "lane": "run", "message": kind,
                                       "sequence_number": seq, "ts": "2026-01-01T00:00:00Z",
                                       "type": kind}) + "\n")

    write_lines(1, 5)
    service = started()
    insert_request(tmp_path / "service.sqlite", "runreq_read", "run-read", "completed",
                   run_dir=str(run_dir), manual_step=0)

    async def stream(subscribe):
        frames = []
        async with websockets.connect(f"ws://127.0.0.1:{service.port}/runs/run-read/ws",
                                      open_timeout=10, close_timeout=5) as socket_:
            await socket_.send(json.dumps(subscribe))
            async for message in socket_:
                frames.append(json.loads(message))
        return frames

    def events_of(subscribe):
        frames = asyncio.run(asyncio.wait_for(stream(subscribe), timeout=60))
        assert frames[0]["type"] == "subscribed", frames[:2]
        assert frames[-1]["type"] == "terminal", frames[-2:]
        return [(frame["seq"], frame["payload"]["n"]) for frame in frames[1:-1]
                if frame["type"] == "event"]

    assert events_of({"type": "subscribe"}) == [(seq, seq) for seq in range(1, 6)]
    write_lines(6, 8)
    assert events_of({"type": "subscribe", "since": 5}) == [(6, 6), (7, 7), (8, 8)]
    assert events_of({"type": "subscribe", "since": 3, "kinds": ["usage.tick"]}) == [
        (4, 4), (5, 5), (7, 7)]
    assert events_of({"type": "subscribe", "since": 8}) == []
    assert events_of({"type": "subscribe"}) == [(seq, seq) for seq in range(1, 9)]


def test_websocket_ping_flood_does_not_drive_polls(started, tmp_path):
    # A manual-step run that stays queued: its record does not change, so
    # after the first "status" frame the stream sends nothing while pings
    # are answered.
    run_dir = tmp_path / "runs" / "run-waiting"
    run_dir.mkdir(parents=True)
    (run_dir / "events.jsonl").write_text("")
    service = started()
    insert_request(tmp_path / "service.sqlite", "runreq_waiting", "run-waiting", "queued",
                   run_dir=str(run_dir), manual_step=1)

    async def flood():
        async with websockets.connect(f"ws://127.0.0.1:{service.port}/runs/run-waiting/ws",
                                      open_timeout=10, close_timeout=5) as socket_:
            await socket_.send(json.dumps({"type": "subscribe"}))
            first = [json.loads(await socket_.recv()) for _ in range(2)]
            for _ in range(100):
                pong = await socket_.ping()
                await asyncio.wait_for(pong, timeout=10)
            later = []
            with contextlib.suppress(asyncio.TimeoutError):
                while True:
                    later.append(json.loads(await asyncio.wait_for(socket_.recv(), timeout=0.3)))
        return first, later

    first, later = asyncio.run(asyncio.wait_for(flood(), timeout=60))
    assert [frame["type"] for frame in first] == ["subscribed", "status"]
    # One poll per ping would have sent a hundred.
    assert len(later) < 5, later


def test_the_service_says_where_it_listens(tmp_path):
    from service_harness import log_entries, running_service
    with running_service(tmp_path) as service:
        listening = [entry for entry in log_entries(service) if "listening on" in entry[2]]
    assert listening == [("INFO", "service", f"listening on {service.url}")], service.log()
