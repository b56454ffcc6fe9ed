"""One owner per workspace database, and an orderly stop: `gepa_serve` in
child processes on one database named in different ways or under different
GEPA homes, and stopped by SIGTERM and SIGINT, with and without runs in
flight (those against the fake task container, proposing through the fake
coding agent)."""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import gepa_toy
from service_harness import (MODULE_DIR, Service, agent_run_request, fake_codex_dir, free_port,
                             http, running_service, submit, wait_for, wait_terminal)


def slow_rollouts(delay_ms):
    scenario = gepa_toy.toy_scenario()
    scenario.setdefault("routes", {})["POST /rollout"] = [
        {"delay_ms": delay_ms, "action": "default", "sticky": True}]
    return scenario


class Serve:
    """`gepa_serve(db_name)` run in `cwd` under `home`, as a user would type it."""

    def __init__(self, cwd, db_name, home, instance_id=None):
        self.port = free_port()
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("QUARN_RADIZARARI_", "GEPA_PLATFORM_"))}
        env["GEPA_HOME"] = str(home)
        env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
        env.pop("QUARN_GEPA_SERVICE_TOKEN", None)
        code = ("import _quarn_radizarari as q\n"
                f"q.gepa_serve({db_name!r}, bind_addr='127.0.0.1:{self.port}', workers=2,"
                f" instance_id={instance_id!r})\n")
        self.process = subprocess.Popen([sys.executable, "-c", code], cwd=cwd, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def healthy(self):
        with contextlib.suppress(OSError):
            import urllib.request
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=1) as r:
                return r.status == 200
        return False

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(self.process.stderr.read().decode())
            if self.healthy():
                return self
            time.sleep(0.05)
        raise AssertionError("service did not answer /health")

    def end(self, signal_number=signal.SIGKILL, timeout=30):
        if self.process.stderr.closed:
            return ""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        stderr = self.process.stderr.read().decode(errors="replace")
        self.process.stdout.close()
        self.process.stderr.close()
        return stderr


@pytest.fixture
def serves():
    started = []

    def start(*args):
        serve = Serve(*args)
        started.append(serve)
        return serve

    yield start
    for serve in started:
        serve.end()


@pytest.mark.parametrize("second_name, second_home, second_instance", [
    ("./w.db", "home", None),
    ("sub/../w.db", "home", None),
    ("link.db", "home", None),
    ("w.db", "other-home", None),
    ("w.db", "home", "second"),
])
def test_one_database_has_one_owner_however_it_is_named(tmp_path, serves, second_name,
                                                        second_home, second_instance):
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.db").symlink_to(tmp_path / "w.db")
    first = serves(tmp_path, "w.db", tmp_path / "home").wait_ready()
    second = serves(tmp_path, second_name, tmp_path / second_home, second_instance)
    assert second.process.wait(timeout=30) != 0
    stderr = second.end()
    assert "ConfigError" in stderr
    assert f"already_running: already running pid={first.process.pid}" in stderr
    assert first.healthy()


@pytest.mark.parametrize("signal_number, returncode", [(signal.SIGTERM, 0),
                                                       (signal.SIGINT, -signal.SIGINT)])
def test_sigterm_and_sigint_stop_the_service_in_order(tmp_path, serves, signal_number, returncode):
    serve = serves(tmp_path, "w.db", tmp_path / "home").wait_ready()
    stderr = serve.end(signal_number)
    assert serve.process.returncode == returncode, stderr
    if signal_number == signal.SIGINT:
        assert "KeyboardInterrupt" in stderr
    services = tmp_path / "home" / "services"
    assert [name for name in os.listdir(services) if name.endswith(".json")] == []
    assert not (tmp_path / "w.db.gepa-service.json").exists()
    # An uncaught KeyboardInterrupt ends Python as SIGINT would (-2).
    # Nothing left for a crash: the next start, under another home, too.
    again = serves(tmp_path, "./w.db", tmp_path / "other-home").wait_ready()
    assert again.healthy()


def run_facts(run):
    """What a run found: the same whether or not its service was stopped."""
    return (run.get("best_candidate_id"), run["generation"], run["candidate_count"],
            json.dumps(run["outcome"], sort_keys=True), json.dumps(run["totals"], sort_keys=True))


def test_runs_stopped_by_sigterm_finish_after_a_restart_as_if_never_stopped(tmp_path):
    reference_dir = tmp_path / "reference"
    stopped_dir = tmp_path / "stopped"
    reference_dir.mkdir()
    stopped_dir.mkdir()
    agent_dir = fake_codex_dir(tmp_path)
    runs = 2
    with gepa_toy.task_container(tmp_path, slow_rollouts(150)) as container_url:
        with running_service(reference_dir, agent_dir=agent_dir) as service:
            ids = [submit(service, agent_run_request(container_url))["run_id"]
                   for _ in range(runs)]
            reference = []
            for run_id in ids:
                assert wait_terminal(service, run_id, timeout=240) == "succeeded", service.log()
                reference.append(run_facts(http(service, "GET", f"/runs/{run_id}")[1]))

        service = Service(stopped_dir, agent_dir=agent_dir)
        service.start()
        try:
            ids = [submit(service, agent_run_request(container_url))["run_id"]
                   for _ in range(runs)]
            # Stopped in the middle of the search, after a first proposal.
            wait_for(lambda: http(service, "GET", f"/runs/{ids[0]}")[1].get("generation", 0) >= 1,
                     timeout=180, what="the first run's first generation")
            service.process.send_signal(signal.SIGTERM)
            assert service.process.wait(timeout=180) == 0, service.log()
            service.stop()
            with contextlib.closing(sqlite3.connect(service.db_path)) as db:
                held = db.execute("SELECT COUNT(*) FROM run_requests "
                                  "WHERE status IN ('leased', 'running')").fetchone()[0]
            assert held == 0, "every held run was handed back"
            # The same identity again: nothing is failed as a crash.
            service = Service(stopped_dir, port=service.port, agent_dir=agent_dir)
            service.start()
            finished = []
            for run_id in ids:
                assert wait_terminal(service, run_id, timeout=240) == "succeeded", service.log()
                run = http(service, "GET", f"/runs/{run_id}")[1]
                assert "service_crash" not in str(run), run
                finished.append(run_facts(run))
        finally:
            service.stop()
    assert sorted(finished, key=str) == sorted(reference, key=str)
    assert all(facts[0] is not None for facts in finished), finished
