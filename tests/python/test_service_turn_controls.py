"""The coding agent's turn under the service's controls, end to end against a
`gepa_serve` child whose agent holds each turn at its model call (its token
reports sent): a cancel, a pause (answered by a resume or left to run out)
and a stop of the service end the turn in flight, the run keeps what the
turn spent, and the slot goes on at once."""

import contextlib
import json
import os
import signal
import subprocess
import urllib.request

import pytest

from service_harness import (Service, agent_run_request, fake_codex_dir, http, started, submit,
                             wait_for, wait_terminal)
import gepa_toy

# What the fake agent reports for one turn (three model calls).
TURN_INPUT_TOKENS = 60
TURN_OUTPUT_TOKENS = 21


class HeldAgent:
    """The fake agent holding every turn until `release` (or for ever)."""

    def __init__(self, tmp_path, name="held-agent"):
        self.release_file = tmp_path / f"{name}.release"
        self.held_file = tmp_path / f"{name}.release.held"
        self.dir = fake_codex_dir(tmp_path, "--hold-until", str(self.release_file), name=name)

    def held_turns(self):
        """(pid, turn directory) of every turn that reached its hold."""
        if not self.held_file.exists():
            return []
        turns = []
        for line in self.held_file.read_text().splitlines():
            pid, _, cwd = line.partition(" ")
            turns.append((int(pid), cwd))
        return turns

    def held_pid(self, run_id):
        """The agent holding the run's turn, once one is held."""
        wait_for(lambda: any(run_id in cwd for _, cwd in self.held_turns()), timeout=120,
                 what=f"a held turn of run {run_id}")
        return next(pid for pid, cwd in self.held_turns() if run_id in cwd)

    def release(self):
        self.release_file.write_text("go")

    def end_all(self):
        for pid, _ in self.held_turns():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def record(service, run_id):
    status, run = http(service, "GET", f"/runs/{run_id}")
    assert status == 200, run
    return run


def tokens(run):
    return run["usage"]["input_tokens"], run["usage"]["output_tokens"]


def with_the_turn(before):
    return before[0] + TURN_INPUT_TOKENS, before[1] + TURN_OUTPUT_TOKENS


def interrupted_rows(service, run_id):
    """The usage-ledger rows charging a turn its step's interrupt ended."""
    status, state = http(service, "GET", f"/runs/{run_id}/state")
    assert status == 200, state
    return [row for row in state["usage_ledger"]
            if "interrupted_job_id" in (row.get("metadata") or {})]


def slot_of(service, run_id):
    _, summary = http(service, "GET", "/workspace")
    return next((slot for slot in summary["scheduler"]["workers"] if slot["run_id"] == run_id),
                None)


def control(service, run_id, action, body=None):
    status, answer = http(service, "POST", f"/runs/{run_id}/{action}", body)
    assert status in (200, 202), (status, answer, service.log())
    return answer


def container_control(container_url, action, body=None):
    request = urllib.request.Request(f"{container_url}/__control/{action}",
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
    request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read() or b"null")


def test_a_slot_ending_a_step_of_a_cancelled_run_shows_busy_until_it_has(tmp_path):
    # A rollout held in flight keeps the step going past the cancel: only the
    # agent's turn is cut short.
    with gepa_toy.task_container(tmp_path) as container_url, \
            started(Service(tmp_path, agent_dir=fake_codex_dir(tmp_path))) as service:
        container_control(container_url, "hold", {"task_ids": ["train-0"]})
        run_id = submit(service, agent_run_request(container_url))["run_id"]
        wait_for(lambda: container_control(container_url, "held")["held"], timeout=60,
                 what="a held rollout")
        busy = slot_of(service, run_id)
        assert busy is not None and busy["state"] == "active", busy
        control(service, run_id, "cancel")
        wait_for(lambda: record(service, run_id)["status"] == "cancelled", timeout=10,
                 what="the cancel")
        during = slot_of(service, run_id)
        assert during is not None and during["state"] == "active", during
        assert during["worker_id"] == busy["worker_id"]
        container_control(container_url, "release", {})
        wait_for(lambda: slot_of(service, run_id) is None, timeout=30,
                 what="the slot to end the step")


def test_a_cancel_ends_the_turn_in_flight_keeps_its_spend_and_frees_the_slot(tmp_path):
    agent = HeldAgent(tmp_path)
    with gepa_toy.task_container(tmp_path) as container_url, \
            started(Service(tmp_path, agent_dir=agent.dir, workers=2)) as service:
        try:
            cancelled_id = submit(service, agent_run_request(container_url))["run_id"]
            pid = agent.held_pid(cancelled_id)
            other_id = submit(service, agent_run_request(container_url))["run_id"]
            agent.held_pid(other_id)
            # Both slots are inside a turn; this one waits for a slot.
            queued_id = submit(service, agent_run_request(container_url))["run_id"]
            assert record(service, queued_id)["status"] == "queued"
            slot = slot_of(service, cancelled_id)
            assert slot is not None and slot["state"] == "active", slot
            before = tokens(record(service, cancelled_id))

            control(service, cancelled_id, "cancel")
            wait_for(lambda: not alive(pid), timeout=10, what="the cancelled run's agent to end")
            # The slot the cancel freed takes the queued run up to its turn.
            agent.held_pid(queued_id)
            assert slot_of(service, queued_id)["worker_id"] == slot["worker_id"]

            assert wait_terminal(service, cancelled_id) == "cancelled"
            assert tokens(record(service, cancelled_id)) == with_the_turn(before)
            wait_for(lambda: interrupted_rows(service, cancelled_id), timeout=30,
                     what="the cut turn's ledger row")
            rows = interrupted_rows(service, cancelled_id)
            assert len(rows) == 1, rows
            assert rows[0]["usage"]["prompt_tokens"] == TURN_INPUT_TOKENS, rows
        finally:
            agent.end_all()


@pytest.mark.parametrize("then", ["resume", "run out"])
def test_a_pause_ends_the_turn_in_flight_and_the_run_proposes_again_on_resume(tmp_path, then):
    agent = HeldAgent(tmp_path)
    with gepa_toy.task_container(tmp_path) as container_url, \
            started(Service(tmp_path, agent_dir=agent.dir)) as service:
        try:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            pid = agent.held_pid(run_id)
            before = tokens(record(service, run_id))

            control(service, run_id, "pause", {"timeout_seconds": 1 if then == "run out" else 600})
            wait_for(lambda: not alive(pid), timeout=10, what="the paused run's agent to end")
            if then == "run out":
                assert wait_terminal(service, run_id) == "cancelled"
                assert tokens(record(service, run_id)) == with_the_turn(before)
                wait_for(lambda: interrupted_rows(service, run_id), timeout=30,
                         what="the cut turn's ledger row")
                return
            # Paused with what the cut turn spent, and no turn goes on.
            wait_for(lambda: tokens(record(service, run_id)) == with_the_turn(before),
                     timeout=10, what="the cut turn's spend in the record")
            assert record(service, run_id)["status"] == "paused"
            assert len(agent.held_turns()) == 1

            agent.release()
            control(service, run_id, "resume")
            assert wait_terminal(service, run_id) == "succeeded"
            # The generation was proposed again: the cut turn and one more.
            assert len(agent.held_turns()) >= 2
            assert len(interrupted_rows(service, run_id)) == 1
        finally:
            agent.end_all()


def test_a_stop_ends_the_turn_in_flight_and_the_run_goes_on_at_the_next_start(tmp_path):
    agent = HeldAgent(tmp_path)
    with gepa_toy.task_container(tmp_path) as container_url:
        service = Service(tmp_path, agent_dir=agent.dir).start()
        try:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            pid = agent.held_pid(run_id)
            service.process.send_signal(signal.SIGTERM)
            try:
                service.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"still stopping after 30 s:\n{service.log()}") from None
            assert service.process.returncode == 0, service.log()
            assert not alive(pid), "the agent outlived the service"
        finally:
            service.stop()
            agent.end_all()
        agent.release()
        with started(Service(tmp_path, agent_dir=agent.dir)) as service:
            assert wait_terminal(service, run_id) == "succeeded"
            rows = interrupted_rows(service, run_id)
            assert len(rows) == 1, rows
            assert rows[0]["usage"]["prompt_tokens"] == TURN_INPUT_TOKENS, rows
