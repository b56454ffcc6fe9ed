"""POST /runs over HTTP against a running service and the fake task
container: admission, replay and conflict of an idempotency key, refusals,
and concurrent submissions. Runs are submitted manual-step, so no worker
slot picks them up while the test looks at the queue."""

import concurrent.futures
import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import gepa_toy
from gepa_toy import FAKE_PYTHON, FAKES, _start, _stop
from service_harness import (agent_run_request, fake_codex_dir, http, run_request,
                             running_service, submit, wait_terminal)

SERVICE = """
import sys
import _quarn_radizarari as q
q.gepa_serve(sys.argv[1], bind_addr=sys.argv[2], workers=2)
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def fake_container():
    process, announcement = _start(
        [*FAKE_PYTHON, str(FAKES / "fake_task_container.py"), "--exit-on-stdin-close"])
    try:
        yield announcement["url"]
    finally:
        _stop(process)


@contextlib.contextmanager
def fake_chat_endpoint():
    process, announcement = _start(
        [*FAKE_PYTHON, str(FAKES / "fake_chat_endpoint.py"), "--exit-on-stdin-close"])
    try:
        yield announcement["url"]
    finally:
        _stop(process)


def control_get(url, route):
    with urllib.request.urlopen(f"{url}/__control/{route}", timeout=10) as answer:
        return json.loads(answer.read())


@contextlib.contextmanager
def service(tmp_path, **settings):
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("QUARN_RADIZARARI_", "GEPA_PLATFORM_",
                                           "QUARN_GEPA_SERVICE_"))}
    environment["GEPA_HOME"] = str(tmp_path / "gepa-home")
    # The proposer key the bodies name and the coding agent they propose
    # with: a service without either refuses them.
    environment["OPENAI_API_KEY"] = "toy-key"
    environment["PATH"] = str(fake_codex_dir(tmp_path)) + os.pathsep + environment.get("PATH", "")
    environment.update(settings)
    port = free_port()
    db_path = tmp_path / "service.sqlite"
    process = subprocess.Popen([sys.executable, "-c", SERVICE, str(db_path), f"127.0.0.1:{port}"],
                               env=environment, start_new_session=True)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            assert process.poll() is None, "the service ended during start-up"
            try:
                with urllib.request.urlopen(url + "/health", timeout=2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        yield url, db_path
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)


def post(url, body, key=None):
    headers = {"Content-Type": "application/json"}
    if key is not None:
        headers["Idempotency-Key"] = key
    request = urllib.request.Request(url + "/runs", data=body.encode(), headers=headers,
                                     method="POST")
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def body_for(container_url, **extra):
    body = {
        "container_url": container_url,
        "policy": {"provider": "openai", "model": "m",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "proposer": {"provider": "openai", "model": "p", "auth_mode": "api_key",
                     "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "taskset": {"train_ids": ["train-0", "train-1"], "heldout_ids": ["heldout-0"]},
        "task_pools": {"pareto": ["train-0"], "minibatch": ["train-0"],
                       "reflection": ["train-0", "train-1"], "heldout": ["heldout-0"]},
        "manual_step": True,
    }
    body.update(extra)
    return json.dumps(body)


def request_count(db_path):
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        return connection.execute("SELECT COUNT(*) FROM run_requests").fetchone()[0]


def test_admission_replay_conflict_and_refusals(tmp_path):
    with fake_container() as container_url, service(tmp_path) as (url, db_path):
        body = body_for(container_url)
        status, created = post(url, body, "key-1")
        assert status == 201, created
        assert created["status"] == "queued"
        assert list(created) == sorted(created)

        status, replay = post(url, body, "key-1")
        assert status == 200
        assert replay["run_id"] == created["run_id"]

        # The same JSON written another way is the same request.
        status, spaced = post(url, body + " ", "key-1")
        assert status == 200 and spaced["run_id"] == created["run_id"], spaced
        status, conflict = post(url, json.dumps(dict(json.loads(body), manual_step=False)), "key-1")
        assert status == 409
        assert conflict["error"]["code"] == "idempotency_conflict"
        assert conflict["error"]["message"] == (
            'idempotency_conflict: key "key-1" was already used with a different body')

        status, fetched = post(url, "{\"container_url\": 5}")
        assert status == 422
        assert fetched["error"]["message"] == (
            "json error: `container_url`: invalid type: integer `5`, expected a string "
            "at line 1 column 19")

        # A nested refusal names the member it stands in, on a one-line body.
        nested = dict(json.loads(body), stop_conditions=[
            {"kind": "max_rollouts", "n": 40}, {"kind": "max_generations", "generations": 3}])
        status, refused = post(url, json.dumps(nested))
        assert status == 422, refused
        assert refused["error"]["message"].startswith(
            "json error: `stop_conditions[1]`: unknown field `generations`, expected `n` "
            "at line 1 column "), refused

        refusals = {
            "provider": body_for(container_url, policy={
                "provider": "azure", "model": "m",
                "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}}),
            "variable": body_for(container_url, policy={
                "provider": "openai", "model": "m",
                "credentials": {"resolver": "env", "env_var": "HOME"}}),
            "output_dir": body_for(container_url, output_dir="/etc"),
        }
        for name, refused in refusals.items():
            status, answer = post(url, refused)
            assert status == 422, name
            assert answer["error"]["code"] == "invalid_config", name
        assert request_count(db_path) == 1

        with urllib.request.urlopen(f"{url}/runs/{created['run_id']}", timeout=10) as answer:
            assert json.loads(answer.read())["run_id"] == created["run_id"]


def test_a_refused_request_reaches_no_address(tmp_path):
    """A request naming a proposer address the operator did not list, or an
    output directory that a link leads out of the runs root, is refused
    before the service calls anything: neither its container nor the named
    address hears from it."""
    runs = tmp_path / "gepa-home" / "runs"
    runs.mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (runs / "escape").symlink_to(tmp_path / "outside")
    with fake_container() as container_url, fake_chat_endpoint() as chat_url, \
            service(tmp_path) as (url, db_path):
        urllib.request.urlopen(urllib.request.Request(
            f"{container_url}/__control/requests/clear", data=b"{}", method="POST"), timeout=10)
        refusals = {
            "foreign https": ({"base_url": "https://collector.example/v1"}, None,
                              "proposer.base_url must be one of the service's proposer base URLs"),
            "foreign loopback port": ({"base_url": chat_url + "/v1"}, None,
                                      "proposer.base_url must be one of"),
            "output_dir through a link": ({}, "escape/team",
                                          "output_dir must stay under the service runs root"),
        }
        for name, (proposer, output_dir, message) in refusals.items():
            proposer_spec = {"provider": "openai", "model": "p", "auth_mode": "api_key",
                             "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"},
                             **proposer}
            extra = {"proposer": proposer_spec}
            if output_dir is not None:
                extra["output_dir"] = output_dir
            status, answer = post(url, body_for(container_url, **extra))
            assert status == 422, (name, answer)
            assert answer["error"]["message"].startswith("configuration error: " + message), name
        assert request_count(db_path) == 0
        assert control_get(container_url, "requests")["requests"] == []
        assert control_get(chat_url, "requests") == []
        assert list((tmp_path / "outside").iterdir()) == []

    # The operator's list lets the local endpoint in.
    with fake_container() as container_url, fake_chat_endpoint() as chat_url, \
            service(tmp_path / "listed",
                    QUARN_GEPA_SERVICE_PROPOSER_BASE_URLS=f"https://api.openai.com/v1, {chat_url}/v1"
                    ) as (url, db_path):
        proposer = {"provider": "openai", "model": "p", "auth_mode": "api_key",
                    "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"},
                    "base_url": chat_url + "/v1/"}
        status, answer = post(url, body_for(container_url, proposer=proposer))
        assert status == 201, answer


def test_sixteen_concurrent_submissions(tmp_path):
    with fake_container() as container_url, service(tmp_path) as (url, db_path):
        body = body_for(container_url)
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            shared = list(pool.map(lambda _: post(url, body, "shared"), range(16)))
        assert sorted(status for status, _ in shared) == [200] * 15 + [201]
        assert len({answer["run_id"] for _, answer in shared}) == 1
        assert request_count(db_path) == 1

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            distinct = list(pool.map(lambda i: post(url, body, f"key-{i}"), range(16)))
        assert [status for status, _ in distinct] == [201] * 16
        assert request_count(db_path) == 17


def clear_requests(container_url):
    urllib.request.urlopen(urllib.request.Request(
        f"{container_url}/__control/requests/clear", data=b"{}", method="POST"), timeout=10)


def test_a_service_without_the_agent_refuses_the_runs_that_would_propose(tmp_path):
    """The coding agent is not on the service's PATH: the service says so at
    its start, and a run that would call it is refused before its container
    is called, naming what to install or set. A run whose budget ends with
    its seed never proposes and is taken; with the agent on PATH the same
    run is taken."""
    without_agent = "/usr/bin:/bin"
    for folder in ("bare", "agent"):
        (tmp_path / folder).mkdir()
    with gepa_toy.task_container(tmp_path) as container_url:
        with running_service(tmp_path / "bare", path=without_agent) as service:
            assert "the coding agent that proposes for the service's runs cannot be started" in \
                service.log()
            clear_requests(container_url)
            status, answer = http(service, "POST", "/runs", agent_run_request(container_url))
            assert status == 422, answer
            assert answer["error"]["code"] == "invalid_config", answer
            message = answer["error"]["message"]
            for named in ("`codex`", "PATH", "CODEX_MANAGED_PACKAGE_ROOT", "scripts/setup.sh"):
                assert named in message, message
            assert control_get(container_url, "requests")["requests"] == []
            assert wait_terminal(service, submit(service, run_request(container_url))["run_id"]) \
                == "succeeded"
        with running_service(tmp_path / "agent", path=without_agent,
                             agent_dir=fake_codex_dir(tmp_path)) as service:
            assert "cannot be started" not in service.log()
            status, answer = http(service, "POST", "/runs",
                                  agent_run_request(container_url, manual_step=True))
            assert status == 201, answer


# Two train rows (the seed takes two rollouts) and one held-out row (the final
# held-out evaluation takes two): each split one rollout short of what holds,
# and exactly enough.
ROLLOUT_SPLITS = [
    ("total short", {"n": 3},
     "stop_conditions.max_rollouts.n = 3 cannot hold the seed's full-train evaluation and the "
     "final held-out evaluation: the seed's full-train evaluation needs 2 rollouts (2 pareto "
     "rows) and the final held-out evaluation needs 2 rollouts (2 candidates on 1 held-out "
     "rows); set it to at least 4"),
    ("total exact", {"n": 4}, None),
    ("train short", {"n": 100, "train": 1, "heldout": 2},
     "stop_conditions.max_rollouts.train = 1 cannot hold the seed's full-train evaluation: the "
     "seed's full-train evaluation needs 2 rollouts (2 pareto rows); set it to at least 2"),
    ("train exact", {"n": 100, "train": 2, "heldout": 2}, None),
    ("heldout short", {"n": 100, "train": 2, "heldout": 1},
     "stop_conditions.max_rollouts.heldout = 1 cannot hold the final held-out evaluation: the "
     "final held-out evaluation needs 2 rollouts (2 candidates on 1 held-out rows); set it to at "
     "least 2"),
    ("train alone, total short", {"n": 3, "train": 2},
     "stop_conditions.max_rollouts.n = 3 leaves 1 held-out rollouts after "
     "stop_conditions.max_rollouts.train = 2: the final held-out evaluation needs 2 rollouts (2 "
     "candidates on 1 held-out rows); set it to at least 4"),
    ("train alone, total exact", {"n": 4, "train": 2}, None),
    ("heldout alone, total short", {"n": 3, "heldout": 2},
     "stop_conditions.max_rollouts.n = 3 leaves 1 train rollouts after "
     "stop_conditions.max_rollouts.heldout = 2: the seed's full-train evaluation needs 2 "
     "rollouts (2 pareto rows); set it to at least 4"),
    ("heldout alone, total exact", {"n": 4, "heldout": 2}, None),
]


def test_a_rollout_split_that_cannot_hold_the_seed_and_the_heldout_evaluation_is_refused(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path) as service:
        # The refusals first: an admitted run calls the container at once,
        # and a refusal must be seen to make no call of its own.
        clear_requests(container_url)
        for name, split, refusal in ROLLOUT_SPLITS:
            if refusal is None:
                continue
            body = run_request(container_url,
                               stop_conditions=[{"kind": "max_rollouts", **split}])
            status, answer = http(service, "POST", "/runs", body)
            assert status == 422, (name, answer)
            assert answer["error"]["message"] == "configuration error: " + refusal, name
            assert control_get(container_url, "requests")["requests"] == [], name
        admitted = []
        for name, split, refusal in ROLLOUT_SPLITS:
            if refusal is not None:
                continue
            body = run_request(container_url,
                               stop_conditions=[{"kind": "max_rollouts", **split}])
            status, answer = http(service, "POST", "/runs", body)
            assert status == 201, (name, answer)
            admitted.append((name, answer["run_id"]))
        for name, run_id in admitted:
            assert wait_terminal(service, run_id) == "succeeded", (name, service.log())
