"""The fake task container's own behaviour: scenarios, scripts, control routes, stopping."""

import json
import pathlib
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

FAKE = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "fake_task_container.py"


def start(*args):
    process = subprocess.Popen(
        [sys.executable, str(FAKE), *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    announcement = json.loads(process.stdout.readline())
    return process, announcement


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@pytest.fixture
def fake(tmp_path):
    scenario = {
        "state": {"task_info": {"task_id": "from_scenario"}},
        "routes": {"GET /health": [{"status": 503, "json": {"status": "down"}, "times": 2}]},
    }
    path = tmp_path / "scenario.json"
    path.write_text(json.dumps(scenario))
    process, announcement = start("--scenario", str(path))
    yield announcement["url"]
    stop(process)


def call(url, method="GET", body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as failure:
        return failure.code, json.loads(failure.read() or b"null")


def test_scenario_steps_are_used_up_and_reset_restores_them(fake):
    assert call(fake + "/task_info") == (200, {"task_id": "from_scenario"})
    assert [call(fake + "/health")[0] for _ in range(3)] == [503, 503, 200]
    call(fake + "/__control/reset", "POST", {})
    assert call(fake + "/health")[0] == 503
    log = call(fake + "/__control/requests")[1]["requests"]
    assert [entry["path"] for entry in log] == ["/health"]


def test_sticky_steps_replace_and_rollout_keys(fake):
    script = {"routes": {"GET /rollouts/{id}/state": {"json": {"status": "running"}, "sticky": True}},
              "replace": True}
    call(fake + "/__control/script", "POST", script)
    rollout_id = call(fake + "/rollout", "POST", {"submission_mode": "async"})[1]["rollout_id"]
    for _ in range(3):
        assert call(f"{fake}/rollouts/{rollout_id}/state") == (200, {"status": "running"})
    # A literal id is looked up before the "{id}" pattern.
    call(fake + "/__control/script", "POST",
         {"routes": {f"GET /rollouts/{rollout_id}/state": [{"status": 410, "json": {}}]}})
    assert call(f"{fake}/rollouts/{rollout_id}/state")[0] == 410


def test_an_answer_worked_out_first_is_the_built_in_one_sent_after_its_delay(fake):
    request = {"submission_mode": "sync", "task_id": "t1"}
    answers = []
    for first in (False, True):
        call(fake + "/__control/script", "POST", {"routes": {"POST /rollout": [
            {"delay_ms": 200, "action": "default", "answer_first": first}]}})
        started = time.monotonic()
        answers.append(call(fake + "/rollout", "POST", request))
        assert time.monotonic() - started >= 0.2
    (plain_status, plain), (first_status, first) = answers
    assert plain_status == first_status == 200
    assert plain["status"] == first["status"] == "completed"
    assert sorted(plain) == sorted(first)
    rollouts = call(fake + "/__control/rollouts")[1]["rollouts"]
    assert [record["status"] for record in rollouts.values()] == ["completed", "completed"]


def test_the_request_log_tells_when_each_request_was_taken_up_and_answered(fake):
    call(fake + "/__control/script", "POST", {"routes": {"POST /rollout": [
        {"delay_ms": 200, "action": "default", "answer_first": True}]}})
    call(fake + "/rollout", "POST", {"submission_mode": "sync", "task_id": "t1"})
    # A rollout held is logged as taken up and not yet answered.
    call(fake + "/__control/hold", "POST", {"task_ids": ["t2"]})
    held = threading.Thread(target=call, args=(fake + "/rollout", "POST",
                                               {"submission_mode": "sync", "task_id": "t2"}))
    held.start()
    deadline = time.monotonic() + 30
    while call(fake + "/__control/held")[1]["held"] != ["t2"]:
        assert time.monotonic() < deadline, "the rollout of t2 was never held"
        time.sleep(0.01)
    log = call(fake + "/__control/requests")[1]["requests"]
    assert log[-1]["ended"] is None
    call(fake + "/__control/release", "POST", {})
    held.join(timeout=30)
    assert not held.is_alive(), "the held rollout of t2 never answered once released"
    first, second = call(fake + "/__control/requests")[1]["requests"]
    assert first["ended"] - first["began"] >= 0.2
    assert first["ended"] <= second["began"] <= second["ended"]


def test_raw_bytes_and_one_content_type(fake):
    steps = [{"status": 500, "body_base64": "Yf9i", "headers": {"Content-Type": "text/x-odd"}},
             {"json": {"a": 1}, "headers": {"content-type": "application/vnd.x+json"}}]
    call(fake + "/__control/script", "POST", {"routes": {"GET /task_info": steps}})
    with pytest.raises(urllib.error.HTTPError) as failure:
        urllib.request.urlopen(fake + "/task_info", timeout=10)
    assert failure.value.read() == b"a\xffb"
    assert failure.value.headers.get_all("Content-Type") == ["text/x-odd"]
    with urllib.request.urlopen(fake + "/task_info", timeout=10) as answer:
        assert json.loads(answer.read()) == {"a": 1}
        assert answer.headers.get_all("Content-Type") == ["application/vnd.x+json"]


def test_deferred_listening_refuses_until_told():
    process, announcement = start("--defer-listen")
    try:
        assert announcement["listening"] is False
        with pytest.raises(urllib.error.URLError):
            urllib.request.urlopen(announcement["url"] + "/health", timeout=5)
        process.stdin.write("listen\n")
        process.stdin.flush()
        assert json.loads(process.stdout.readline())["listening"] is True
        assert call(announcement["url"] + "/health") == (200, {"status": "ok"})
    finally:
        stop(process)


def test_stops_on_sigterm_and_on_the_shutdown_route():
    process, _ = start()
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=10) == 0
    process, announcement = start()
    try:
        assert call(announcement["url"] + "/__control/shutdown", "POST", {})[0] == 200
        assert process.wait(timeout=10) == 0
    finally:
        stop(process)
