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

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

schemathesis = pytest.importorskip("schemathesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402  (schemathesis brings hypothesis)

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
