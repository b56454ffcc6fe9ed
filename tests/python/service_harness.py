"""Helpers for the service's end-to-end tests: `gepa_serve` in a process of
its own against the fake task container, plain HTTP calls, a minimal
WebSocket client, and run requests for the toy task."""

import base64
import contextlib
import json
import os
import pathlib
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

from gepa_toy import FAKE_PYTHON

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The built module the service runs from (another build when the variable names one).
MODULE_DIR = pathlib.Path(os.environ.get("QUARN_TEST_MODULE_DIR") or ROOT / "build" / "dev" / "python")
FAKES = ROOT / "tests" / "fakes"
TOY_PROPOSER_SCRIPT = ROOT / "examples" / "toy" / "proposer_script.json"

TRAIN_IDS = ["train-0", "train-1"]
HELDOUT_IDS = ["heldout-0"]


def run_dir_of(service, run_id):
    """The run directory the service database names for `run_id`."""
    database = sqlite3.connect(service.db_path)
    try:
        (run_dir,) = database.execute(
            "SELECT run_dir FROM run_requests WHERE run_id = ?", (run_id,)).fetchone()
    finally:
        database.close()
    return pathlib.Path(run_dir)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_request(container_url, **extra):
    """A run request for the toy task whose search ends after the seed's
    evaluation (the rollout budget is spent by it), so no proposer is called."""
    body = {
        "container_url": container_url,
        "policy": {"provider": "openai", "model": "toy-policy",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "proposer": {"provider": "openai", "model": "toy-proposer", "auth_mode": "api_key",
                     "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "taskset": {"train_ids": TRAIN_IDS, "heldout_ids": HELDOUT_IDS},
        "task_pools": {"pareto": TRAIN_IDS, "minibatch": TRAIN_IDS, "reflection": TRAIN_IDS,
                       "heldout": HELDOUT_IDS},
        # The seed's rows and the held-out room the service keeps: two
        # rollouts a held-out id (the best candidate and the seed).
        "stop_conditions": [{"kind": "max_rollouts",
                             "n": len(TRAIN_IDS) + 2 * len(HELDOUT_IDS)}],
    }
    body.update(extra)
    return body


def slow_rollouts(delay_ms):
    """The toy scenario with every rollout answered after `delay_ms`."""
    import gepa_toy
    scenario = gepa_toy.toy_scenario()
    scenario.setdefault("routes", {})["POST /rollout"] = [
        {"delay_ms": delay_ms, "action": "default", "sticky": True}]
    return scenario


def agent_run_request(container_url, generations=2, **extra):
    """A run request for the toy task whose search goes on past the seed for
    `generations` generations of one proposal each, proposed by the coding
    agent (the service's default proposer backend, started as `codex`)."""
    body = run_request(container_url, **extra)
    body["stop_conditions"] = [{"kind": "max_generations", "n": generations},
                               {"kind": "max_rollouts", "n": 200, "train": 150, "heldout": 20}]
    body.setdefault("advanced", {}).setdefault("pipeline", {}).update(
        {"proposals_per_generation": 1, "minibatch_size": 2})
    return body


def fake_codex_dir(tmp_path, *agent_args, name="agent-bin"):
    """A folder holding `codex`: the fake coding agent playing the toy
    proposer script, for the service's PATH; `agent_args` go to the fake
    (e.g. "--mode", "fail")."""
    folder = tmp_path / name
    folder.mkdir(parents=True, exist_ok=True)
    codex = folder / "codex"
    switches = "".join(f' "{arg}"' for arg in agent_args)
    codex.write_text(
        "#!/bin/sh\n"
        f'exec "{sys.executable}" -S "{FAKES / "fake_app_server.py"}" '
        f'--proposer-script "{TOY_PROPOSER_SCRIPT}"{switches} "$@"\n', encoding="utf-8")
    codex.chmod(0o755)
    return folder


class Service:
    """`gepa_serve` running in a child process; `url` once it answers /health.
    With `agent_dir`, that folder comes first on the service's PATH (where
    the coding agent is looked up as `codex`); `serve_options` are more
    keyword arguments of `gepa_serve` (integers), `env` more variables of the
    service's environment (None removes one). `settings` maps names of the
    service's start settings to values ("websocket.idle_timeout": "1s"),
    handed over in QUARN_GEPA_SERVICE_SETTINGS."""

    def __init__(self, tmp_path, *, workers=2, lease_seconds=3600, port=None,
                 db_name="service.sqlite", instance_id=None, agent_dir=None, nofile=None,
                 settings=None, serve_options=None, env=None, path=None):
        self.tmp_path = tmp_path
        self.db_path = tmp_path / db_name
        self.home = tmp_path / "gepa_home"
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.workers = workers
        self.lease_seconds = lease_seconds
        self.instance_id = instance_id
        self.agent_dir = agent_dir
        # The service's whole PATH, in place of the test's own.
        self.path = path
        # A soft descriptor limit for the service's process (RLIMIT_NOFILE).
        self.nofile = nofile
        self.settings = dict(settings or {})
        self.serve_options = dict(serve_options or {})
        self.extra_env = dict(env or {})
        # The service token its environment sets, which `http` then sends.
        self.token = self.extra_env.get("QUARN_GEPA_SERVICE_TOKEN")
        self.process = None
        self.log_path = tmp_path / f"service-{self.port}.log"

    def start(self, timeout=30):
        # A service whose environment names the engine's own variables refuses
        # submissions; the test's environment may carry some.
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("QUARN_RADIZARARI_", "GEPA_PLATFORM_"))}
        env["GEPA_HOME"] = str(self.home)
        env["OPENAI_API_KEY"] = "toy-key"
        env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
        env.pop("QUARN_GEPA_SERVICE_TOKEN", None)
        if self.path is not None:
            env["PATH"] = self.path
            env.pop("CODEX_MANAGED_PACKAGE_ROOT", None)
        env.pop("QUARN_GEPA_SERVICE_SETTINGS", None)
        if self.settings:
            env["QUARN_GEPA_SERVICE_SETTINGS"] = " ".join(
                f"{name}={value}" for name, value in self.settings.items())
        if self.agent_dir is not None:
            env["PATH"] = str(self.agent_dir) + os.pathsep + env.get("PATH", "")
        for name, value in self.extra_env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        script = (
            "import json, sys, _quarn_radizarari as q\n"
            "q.gepa_serve(sys.argv[1], sys.argv[2], lease_seconds=int(sys.argv[3]),"
            " workers=int(sys.argv[4]), instance_id=(sys.argv[5] or None),"
            " **json.loads(sys.argv[6]))\n")
        self._log = open(self.log_path, "ab")
        nofile = self.nofile

        def lower_descriptor_limit():
            if nofile is not None:
                import resource
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

        self.process = subprocess.Popen(
            [sys.executable, "-c", script, str(self.db_path), f"127.0.0.1:{self.port}",
             str(self.lease_seconds), str(self.workers), self.instance_id or "",
             json.dumps(self.serve_options)],
            env=env, stdout=self._log, stderr=self._log, start_new_session=True,
            preexec_fn=lower_descriptor_limit if nofile is not None else None)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"service exited with {self.process.returncode}: {self.log()}")
            try:
                status, _ = http(self, "GET", "/health", timeout=1)
                if status == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"service did not come up: {self.log()}")

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def kill(self, reap=True):
        """SIGKILL, as a crash: no clean-up runs. With `reap` false the
        process is left a zombie once it has ended, as a shell that started
        it with "&" leaves it until it looks; `stop` reaps it."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            if reap:
                self.process.wait(timeout=10)
            else:
                os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOWAIT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None


@contextlib.contextmanager
def running_service(tmp_path, **options):
    service = Service(tmp_path, **options)
    try:
        yield service.start()
    finally:
        service.stop()


# One line of the service's log: UTC time to the millisecond, level, source, text.
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (INFO|WARN|ERROR) ([^ :]+(?::[^ ]+)?): (.*)$")


def log_entries(service):
    """The service's log lines as (level, source, text), time left out."""
    entries = []
    for line in service.log_path.read_text(errors="replace").splitlines():
        matched = LOG_LINE.match(line)
        if matched:
            entries.append((matched.group(2), matched.group(3), matched.group(4)))
    return entries


def http(service, method, path, body=None, timeout=30, raw=None):
    """(status, decoded JSON or None) of one request; `body` is sent as JSON."""
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    request = urllib.request.Request(service.url + path, data=data, method=method)
    if getattr(service, "token", None):
        request.add_header("Authorization", f"Bearer {service.token}")
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            payload = response.read()
            status = response.status
    except urllib.error.HTTPError as error:
        payload = error.read()
        status = error.code
    try:
        return status, json.loads(payload) if payload else None
    except ValueError:
        return status, payload.decode(errors="replace")


def submit(service, body):
    status, run = http(service, "POST", "/runs", body)
    assert status in (200, 201, 202), (status, run, service.log())
    return run


def wait_for(predicate, timeout=60, interval=0.05, what="condition", slowest=None):
    """The first true value of `predicate`, asked every `interval` seconds;
    with `slowest`, the pause doubles after each ask up to that many seconds
    (for a state that lasts once reached: a slower ask cannot miss it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
        if slowest is not None:
            interval = min(2 * interval, slowest)
    raise AssertionError(f"timed out waiting for {what}")


def run_status(service, run_id):
    status, run = http(service, "GET", f"/runs/{run_id}")
    assert status == 200, (status, run)
    return run["status"]


def wait_terminal(service, run_id, timeout=120):
    def ended():
        status = run_status(service, run_id)
        return status if status in ("succeeded", "failed", "cancelled") else None
    # A run's record costs the service some 8 ms of CPU to answer (its
    # workspace opened, its limits projected): asked every 50 ms, a wait of
    # ten seconds costs the service one and a half CPU-seconds. An ended run
    # stays ended, so the asks slow down to four a second.
    try:
        return wait_for(ended, timeout=timeout, what=f"run {run_id} to end", slowest=0.25)
    except AssertionError as error:
        # What the run and the service were doing when the wait ran out.
        try:
            _, run = http(service, "GET", f"/runs/{run_id}")
            _, summary = http(service, "GET", "/workspace")
        except OSError as unreachable:
            run = summary = repr(unreachable)
        raise AssertionError(f"{error}\nrun: {json.dumps(run)[:2000]}\n"
                             f"workspace: {json.dumps(summary)[:3000]}\n"
                             f"service log:\n{service.log()}") from None


# ---- A minimal WebSocket client (RFC 6455, text frames, masked) ----

class WebSocket:
    def __init__(self, service, path, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", service.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        self.head = head.decode(errors="replace")
        self.status_line = self.head.split("\r\n", 1)[0]
        self.buffer = b""

    def send(self, value):
        payload = json.dumps(value).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def receive(self):
        """The next text frame decoded, or None for a close frame."""
        while True:
            first, second = self._read(2)
            opcode = first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(length)
            if opcode == 0x8:
                return None
            if opcode == 0x1:
                return json.loads(payload)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class StoppableContainer:
    """The fake task container in a process of its own that a test stops and
    starts again on the same port, as a container restart does; `url` stays
    the same across restarts."""

    def __init__(self, tmp_path, scenario=None):
        import gepa_toy
        self.scenario_path = tmp_path / "stoppable_container_scenario.json"
        self.scenario_path.write_text(json.dumps(
            scenario if scenario is not None else gepa_toy.toy_scenario()))
        self.port = None
        self.url = None
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [*FAKE_PYTHON, str(FAKES / "fake_task_container.py"), "--scenario",
             str(self.scenario_path), "--exit-on-stdin-close", "--port", str(self.port or 0)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        announcement = json.loads(self.process.stdout.readline())
        self.port = announcement["port"]
        self.url = announcement["url"]
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process = None

    def requests(self, method=None, path=None):
        """The contract requests the running container has answered so far."""
        with urllib.request.urlopen(self.url + "/__control/requests", timeout=10) as response:
            logged = json.loads(response.read())["requests"]
        return [entry for entry in logged
                if (method is None or entry["method"] == method)
                and (path is None or entry["path"] == path)]


@contextlib.contextmanager
def stoppable_container(tmp_path):
    """A started `StoppableContainer`, stopped when the block ends."""
    container = StoppableContainer(tmp_path).start()
    try:
        yield container
    finally:
        container.stop()


@contextlib.contextmanager
def started(service):
    """`service` started, and stopped when the block ends."""
    try:
        yield service.start()
    finally:
        service.stop()


def run_record(service, run_id):
    """The Run record of `run_id`, which must be answered."""
    status, run = http(service, "GET", f"/runs/{run_id}")
    assert status == 200, run
    return run
