"""The read routes against their OpenAPI description, property-based.

A service (gepa_serve in a child process, on 127.0.0.1) serves the four
fixture runs that the C++ route tests build (one completed with candidates,
rollouts and artifacts, one queued without a workspace, one failed, one
pipelined with queues in its cursor). Schemathesis generates requests for
every GET route of /openapi.yaml; each generated request is sent as it is and
again with its run id (and candidate and rollout ids) replaced by a fixture
run's, so the projections of real runs are checked too. No answer may be a
server error or contradict the documented status codes, content types and
schemas. Bounded: a few examples per route and a time limit for the whole.
"""

import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

# Every test process collects this file: schemathesis and hypothesis (which
# it brings) are imported where they are used, not by each process's start.
if importlib.util.find_spec("schemathesis") is None:
    pytest.skip("could not import 'schemathesis'", allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUARN_BUILD_DIR", ROOT / "build" / "dev"))
FIXTURE_TEST = "ReadRoutesFixtureWriter.DISABLED_WriteFixtureRuns"
FIXTURE_RUNS = ["run-done", "run-queued", "run-failed", "run-pipe"]
# Routes that change state or upgrade the connection are not generated, nor
# the contract itself (a YAML text, not a JSON document), nor the workspace
# and storage reads of the worker pool.
EXCLUDED_PATHS = r"(/(ws|step|stop|cancel|pause|resume|compact|prune|storage)$)|^/openapi.yaml$|^/workspace"
MAX_EXAMPLES = int(os.environ.get("QUARN_CONTRACT_EXAMPLES", "12"))
TIME_BUDGET_SECONDS = float(os.environ.get("QUARN_CONTRACT_SECONDS", "240"))


def fixture_writer():
    """The C++ test program that holds the fixture writer, if it was built."""
    candidates = sorted(BUILD_DIR.glob("**/*test*"))
    for path in candidates:
        if not path.is_file() or not os.access(path, os.X_OK) or path.suffix in (".so", ".a"):
            continue
        listed = subprocess.run(
            [str(path), "--gtest_list_tests", "--gtest_also_run_disabled_tests",
             "--gtest_filter=" + FIXTURE_TEST],
            capture_output=True, text=True, timeout=60)
        if "DISABLED_WriteFixtureRuns" in listed.stdout:
            return path
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    q = pytest.importorskip("_quarn_radizarari")
    if not hasattr(q, "gepa_serve"):
        pytest.skip("the module has no gepa_serve")
    writer = fixture_writer()
    if writer is None:
        pytest.skip("the C++ route tests are not built")
    root = tmp_path_factory.mktemp("read-models")
    env = dict(os.environ, QUARN_READ_MODELS_FIXTURE_DIR=str(root))
    written = subprocess.run(
        [str(writer), "--gtest_also_run_disabled_tests", "--gtest_filter=" + FIXTURE_TEST],
        env=env, capture_output=True, text=True, timeout=120)
    assert written.returncode == 0, written.stdout + written.stderr

    port = free_port()
    home = root / "home"
    home.mkdir()
    child_env = dict(os.environ, GEPA_HOME=str(home), HOME=str(home))
    child_env.pop("QUARN_GEPA_SERVICE_TOKEN", None)
    code = (
        "import sys, _quarn_radizarari as q\n"
        "q.gepa_serve(sys.argv[1], bind_addr=sys.argv[2], workers=2)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(root / "service.sqlite"), f"127.0.0.1:{port}"],
        env=child_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    base_url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(base_url + "/health", timeout=2) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                pass
            if child.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the service did not start: " + child.stderr.read().decode())
            time.sleep(0.1)
        yield base_url
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def read_operations(base_url):
    import schemathesis

    schema = schemathesis.openapi.from_url(base_url + "/openapi.yaml")
    return schema.include(method="GET").exclude(path_regex=EXCLUDED_PATHS)


def with_fixture_ids(case, run_id):
    """The same request aimed at a fixture run and items it holds."""
    parameters = dict(case.path_parameters or {})
    if "run_id" not in parameters:
        return None
    parameters["run_id"] = run_id
    if "candidate_id" in parameters:
        parameters["candidate_id"] = "cand-b"
    if "rollout_id" in parameters:
        parameters["rollout_id"] = "ro-2"
    if "name" in parameters:
        parameters["name"] = "events.jsonl"
    return parameters


def test_read_routes_keep_their_contract(service):
    from hypothesis import HealthCheck, given, settings

    operations = read_operations(service)
    started = time.monotonic()
    calls = {"count": 0, "statuses": {}}
    failures = []

    for result in operations.get_all_operations():
        operation = result.ok()
        strategy = operation.as_strategy()

        @settings(max_examples=MAX_EXAMPLES, deadline=None, database=None,
                  suppress_health_check=list(HealthCheck))
        @given(case=strategy)
        def run(case):
            if time.monotonic() - started > TIME_BUDGET_SECONDS:
                return
            variants = [dict(case.path_parameters or {})]
            for run_id in FIXTURE_RUNS:
                aimed = with_fixture_ids(case, run_id)
                if aimed is not None:
                    variants.append(aimed)
            for parameters in variants:
                case.path_parameters = parameters
                try:
                    response = case.call(base_url=service, timeout=30)
                    calls["count"] += 1
                    calls["statuses"][response.status_code] = calls["statuses"].get(response.status_code, 0) + 1
                    case.validate_response(response)
                except (Exception, BaseExceptionGroup) as error:  # one report per request, then go on
                    failures.append(f"{operation.label} {parameters}: {error}")
                    if len(failures) > 20:
                        raise AssertionError("\n".join(failures))

        run()

    print(f"\ncontract: {calls['count']} requests, statuses {sorted(calls['statuses'].items())}, "
          f"{time.monotonic() - started:.1f} s")
    assert not failures, "\n".join(failures)


def raw_exchange(base_url, request_bytes):
    """Sends the bytes as they are and reads the answer until the service
    closes: (status, parsed JSON body)."""
    host, port = base_url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        connection.sendall(request_bytes)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(body)


# Requests every route refuses before it reaches the route: (name, the
# request's head for a method and target, the status, the error code).
REFUSALS = [
    ("foreign origin",
     lambda method, target: f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Origin: http://evil.example\r\n\r\n", 403, "forbidden"),
    ("foreign host",
     lambda method, target: f"{method} {target} HTTP/1.1\r\nHost: evil.example\r\n\r\n",
     403, "forbidden"),
    ("body over the limit",
     lambda method, target: f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 16777217\r\n\r\n", 413, "request_too_large"),
    ("request line over the limit",
     lambda method, target: f"{method} {target}?{'a' * 9000} HTTP/1.1\r\n\r\n",
     414, "request_too_large"),
    ("header line over the limit",
     lambda method, target: f"{method} {target} HTTP/1.1\r\nX-Big: {'a' * 9000}\r\n\r\n",
     431, "request_too_large"),
    ("too many header lines",
     lambda method, target: f"{method} {target} HTTP/1.1\r\n"
                            + "".join(f"X-{i}: v\r\n" for i in range(101)) + "\r\n",
     431, "request_too_large"),
]


def test_every_route_documents_its_refusals(service):
    """The Host and Origin checks and the request limits answer before any
    route is chosen; the document must list each such answer, with the error
    envelope, for every operation."""
    import jsonschema
    import yaml

    with urllib.request.urlopen(service + "/openapi.yaml", timeout=10) as answer:
        document = yaml.safe_load(answer.read())
    envelope = document["components"]["schemas"]["ErrorEnvelope"]
    checked = 0
    for path, operations in document["paths"].items():
        target = re.sub(r"\{[^}]+\}", "x", path)
        for method, operation in operations.items():
            # A full service answers any route 503 "service_busy"; no single
            # request can bring that about here, so only the listing is held.
            assert "503" in operation["responses"], f"{method.upper()} {path}: service_busy"
            for name, head, status, code in REFUSALS:
                label = f"{method.upper()} {path}: {name}"
                answered, body = raw_exchange(service, head(method.upper(), target).encode())
                assert answered == status, label
                assert str(status) in operation["responses"], label
                jsonschema.validate(body, envelope)
                assert body["error"]["code"] == code, label
                checked += 1
    assert checked == len(REFUSALS) * sum(len(ops) for ops in document["paths"].values())
