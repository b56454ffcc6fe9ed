"""What the service says of a run, read as a user reads it: a failed run's
files and summary, the usage while the run works, controls of a run that
has ended, the outcome kinds of real failures, the paused run's deadline and
a Run record whose size does not grow with the run's limit history. Each run
is a real one: `gepa_serve` in a child process, the fake task container and
the fake coding agent (`codex` on the service's PATH)."""

import datetime
import json

import pytest
import urllib.error
import urllib.request

import gepa_toy
from service_harness import (agent_run_request, fake_codex_dir, free_port, http, run_request,
                             running_service, slow_rollouts, submit, wait_for)

CONTROLS = ("pause", "resume", "stop", "cancel")


def step_to_end(service, run_id, reached=lambda answer: False, limit=400):
    for _ in range(limit):
        status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=120)
        assert status == 200, answer
        if answer["terminal"] or reached(answer):
            return answer
    raise AssertionError(f"run {run_id} did not get there in {limit} steps")


def record(service, run_id):
    status, run = http(service, "GET", f"/runs/{run_id}")
    assert status == 200, run
    return run


def assert_controls_refused(service, run_id, ended_as):
    for action in CONTROLS:
        status, answer = http(service, "POST", f"/runs/{run_id}/{action}")
        assert status == 409, (action, status, answer)
        assert answer["error"]["code"] == "invalid_transition", answer
        assert f"({ended_as})" in answer["error"]["message"], answer
    assert record(service, run_id)["status"] == ended_as


def feed(service, run_id):
    status, page = http(service, "GET", f"/runs/{run_id}/events?limit=2000")
    assert status == 200, page
    return page["events"]


def test_a_run_failed_by_its_agent_says_so_and_keeps_its_files(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path, "--mode", "fail")) \
            as service:
        run_id = submit(service, agent_run_request(container_url, manual_step=True))["run_id"]
        answer = step_to_end(service, run_id)
        assert answer["cursor_phase"] == "failed", answer
        run = record(service, run_id)
        assert run["status"] == "failed"
        error = run["outcome"]["error"]
        assert error["kind"] == "proposer_failed", error
        # What a proposer turn that failed was billed is the run's spend.
        assert run["usage"]["input_tokens"] > 0, run["usage"]

        # The manifest the message names, the feed and the other files the
        # run directory holds are served as for a run that succeeded.
        assert "result_manifest.json]" in error["message"], error
        status, manifest = http(service, "GET", f"/runs/{run_id}/artifacts/result_manifest.json")
        assert status == 200, manifest
        assert manifest["status"] == "failed", manifest
        status, events = http(service, "GET", f"/runs/{run_id}/artifacts/events.jsonl")
        assert status == 200, events
        assert "GEPA run started" in events
        status, _ = http(service, "GET", f"/runs/{run_id}/artifacts/manifest.json")
        assert status == 200
        status, missing = http(service, "GET", f"/runs/{run_id}/artifacts/score_chart.png")
        assert status == 404, missing

        status, state = http(service, "GET", f"/runs/{run_id}/state")
        assert status == 200, state
        assert state["error_summary"] is not None, state

        assert_controls_refused(service, run_id, "failed")


def test_a_succeeded_run_spends_visibly_and_refuses_controls_once_ended(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        run_id = submit(service, agent_run_request(container_url, manual_step=True))["run_id"]
        # Past the first proposer call, with the run still going.
        step_to_end(service, run_id, lambda _: record(service, run_id)["generation"] >= 1)
        run = record(service, run_id)
        assert run["status"] == "running", run
        _, state = http(service, "GET", f"/runs/{run_id}/state")
        assert state["usage"]["prompt_tokens"] > 0, state["usage"]
        assert run["usage"]["input_tokens"] == state["usage"]["prompt_tokens"], (run, state)
        assert run["usage"]["output_tokens"] == state["usage"]["completion_tokens"]

        answer = step_to_end(service, run_id)
        assert answer["cursor_phase"] == "completed", answer
        ended = record(service, run_id)
        assert ended["usage"]["input_tokens"] >= run["usage"]["input_tokens"]
        assert_controls_refused(service, run_id, "succeeded")

        # The record carries the latest limit events and their count; the
        # whole history is the limits route's.
        status, limits = http(service, "GET", f"/runs/{run_id}/limits")
        assert status == 200, limits
        history = limits["events"]
        assert len(history) > 10, len(history)
        assert ended["limits"]["event_count"] == len(history)
        # The same events, the latest stamped when each read projected them.
        assert [event["event_id"] for event in ended["limits"]["events"]] == \
            [event["event_id"] for event in history[-10:]]
        assert [status["definition"] for status in ended["limits"]["limits"]] == \
            [status["definition"] for status in limits["limits"]]
        status, listed = http(service, "GET", "/runs?limit=20")
        assert status == 200, listed
        (item,) = [item for item in listed["items"] if item["run_id"] == run_id]
        assert len(item["limits"]["events"]) == 10, item["limits"]

        # The run started once, however many steps opened it.
        starts = [event for event in feed(service, run_id)
                  if event["payload"].get("message") == "GEPA run started"]
        assert len(starts) == 1, len(starts)


def failing_rollouts(task_ids):
    """The toy scenario whose rollouts of `task_ids` are answered 400 (failed
    for good, at once) every time."""
    scenario = gepa_toy.toy_scenario()
    scenario["state"]["blips"] = [
        {"task_id": task_id, "rollout": n, "detail": "upstream model refused the key",
         "http_status": 400} for task_id in task_ids for n in range(1, 100)]
    return scenario


@pytest.mark.parametrize("failing, cause, mode", [
    # One train row of two failing every time: past the tolerance of 0.25,
    # in each mode, whichever stage meets the trip.
    (["train-0"], "exceeds tolerance", "sync_serial"),
    (["train-0"], "exceeds tolerance", "async_pipelined"),
    (["train-0"], "exceeds tolerance", "flash_evolve"),
    # Every row failing: the seed has no scored row to go on from.
    (["train-0", "train-1", "heldout-0"], "has no scored train row", "sync_serial"),
], ids=["past the tolerance", "past the tolerance, pipelined", "past the tolerance, flash",
        "every rollout"])
def test_a_run_failed_by_its_rollouts_says_so(tmp_path, failing, cause, mode):
    with gepa_toy.task_container(tmp_path, failing_rollouts(failing)) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        body = agent_run_request(container_url, manual_step=True)
        body["advanced"]["pipeline"]["mode"] = mode
        run_id = submit(service, body)["run_id"]
        assert step_to_end(service, run_id)["cursor_phase"] == "failed"
        error = record(service, run_id)["outcome"]["error"]
        assert error["kind"] == "rollouts_failed", error
        assert cause in error["message"], error
        assert "upstream model refused the key" in error["message"], error
        assert "result_manifest.json]" in error["message"], error


def test_a_container_that_cannot_be_reached_at_submission(tmp_path):
    with running_service(tmp_path) as service:
        # A port nobody listens on.
        closed = f"http://127.0.0.1:{free_port()}"
        status, answer = http(service, "POST", "/runs", run_request(closed), timeout=120)
        assert status == 502, answer
        assert answer["error"]["code"] == "container_unreachable", answer
        assert closed in answer["error"]["message"] or "127.0.0.1" in answer["error"]["message"]
        status, runs = http(service, "GET", "/runs")
        assert runs["items"] == [], runs


def test_a_paused_run_carries_its_deadline(tmp_path):
    with gepa_toy.task_container(tmp_path, slow_rollouts(2000)) as container_url, \
            running_service(tmp_path) as service:
        run_id = submit(service, run_request(container_url))["run_id"]
        assert record(service, run_id)["pause_expires_at"] is None
        status, paused = http(service, "POST", f"/runs/{run_id}/pause", {"timeout_seconds": 600})
        assert status == 202, paused
        assert paused["status"] == "paused", paused
        deadline = paused["pause_expires_at"]
        assert deadline is not None, paused
        ahead = (datetime.datetime.strptime(deadline, "%Y-%m-%d %H:%M:%S")
                 - datetime.datetime.utcnow()).total_seconds()
        assert 500 < ahead <= 601, (deadline, ahead)
        assert record(service, run_id)["pause_expires_at"] == deadline
        status, resumed = http(service, "POST", f"/runs/{run_id}/resume")
        assert status == 202, resumed
        assert resumed["pause_expires_at"] is None, resumed


def test_an_idempotency_key_replays_the_same_json_in_any_member_order(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, running_service(tmp_path) as service:
        body = run_request(container_url, manual_step=True)

        def post(text):
            request = urllib.request.Request(
                service.url + "/runs", data=text.encode(), method="POST",
                headers={"Content-Type": "application/json", "Idempotency-Key": "key-1"})
            try:
                with urllib.request.urlopen(request, timeout=60) as answer:
                    return answer.status, json.loads(answer.read())
            except urllib.error.HTTPError as error:
                return error.code, json.loads(error.read())

        status, first = post(json.dumps(body))
        assert status == 201, first
        reordered = json.dumps(dict(reversed(list(body.items()))), indent=2)
        status, again = post(reordered)
        assert status == 200, again
        assert again["run_id"] == first["run_id"]
        status, conflict = post(json.dumps(dict(body, manual_step=False)))
        assert status == 409, conflict
        assert conflict["error"]["code"] == "idempotency_conflict"


def test_a_rejected_and_a_repeated_proposal_say_why(tmp_path):
    # Every proposal is the same prompt, which scores what the seed scores:
    # the first is rejected, the second repeats it and becomes no candidate.
    manifest = json.loads((gepa_toy.TOY / "proposer_script.json").read_text())["rules"][-1]
    proposal = manifest["step"]["content"]
    proposal["proposals"][0]["proposed_payload"] = {
        "system_prompt": "You are a careful assistant. Answer the question. Be brief."}
    script = tmp_path / "same_proposal.json"
    script.write_text(json.dumps({"rules": [{"when_contains": "", "step": {"content": proposal}}]}))
    agent = fake_codex_dir(tmp_path, "--proposer-script", str(script))
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=agent) as service:
        run_id = submit(service, agent_run_request(container_url, manual_step=True))["run_id"]
        assert step_to_end(service, run_id)["cursor_phase"] == "completed"
        status, page = http(service, "GET", f"/runs/{run_id}/candidates")
        assert status == 200, page
        (proposed,) = [item for item in page["items"] if item["parent_id"] is not None]
        assert not proposed["accepted"], proposed
        assert proposed["rejection_reason"] == "primary_not_improved", proposed
        rejected = [event["payload"].get("message") for event in feed(service, run_id)
                    if event["kind"] == "candidate.rejected"]
        assert "Duplicate candidate skipped" in rejected, rejected
