"""A stop asked of a running service run, and the run's own stop rules, in
every pipeline mode: the run is held by manual steps where the stop arrives,
then stepped to its end; no proposer job starts after it, and the run ends
with its best candidate measured on the held-out rows."""

import sqlite3

import pytest

import gepa_toy
from service_harness import (agent_run_request, fake_codex_dir, http, run_record, running_service,
                             submit)

MODES = [None, "async_pipelined", "flash_evolve"]


def stepped_request(container_url, mode, generations):
    body = agent_run_request(container_url, generations=generations, manual_step=True)
    if mode:
        body["advanced"]["pipeline"]["mode"] = mode
    return body


def step(service, run_id):
    status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=120)
    assert status == 200, answer
    return answer


def proposer_jobs(service, run_id):
    database = sqlite3.connect(str(service.db_path))
    try:
        (run_dir,) = database.execute(
            "SELECT run_dir FROM run_requests WHERE run_id = ?", (run_id,)).fetchone()
    finally:
        database.close()
    database = sqlite3.connect(f"{run_dir}/workspace.sqlite")
    try:
        return database.execute(
            "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer'").fetchone()[0]
    finally:
        database.close()


def step_until(service, run_id, reached, limit=600):
    for _ in range(limit):
        answer = step(service, run_id)
        if answer["terminal"] or reached(answer):
            return answer
    raise AssertionError(f"run {run_id} did not get there in {limit} steps")


@pytest.mark.parametrize("mode", MODES, ids=[mode or "serial" for mode in MODES])
def test_a_stop_starts_no_proposer_and_ends_with_the_best(tmp_path, mode):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        run_id = submit(service, stepped_request(container_url, mode, 12))["run_id"]
        step_until(service, run_id, lambda _: run_record(service, run_id)["generation"] >= 1)
        paid = proposer_jobs(service, run_id)
        assert paid >= 1
        status, stopping = http(service, "POST", f"/runs/{run_id}/stop")
        assert status == 202, stopping
        answer = step_until(service, run_id, lambda _: False)
        assert answer["cursor_phase"] == "completed", answer
        # The proposer jobs already planned may finish; none starts after.
        assert proposer_jobs(service, run_id) == paid
        run = run_record(service, run_id)
        assert run["outcome"]["stopped_by"] == {"kind": "external_signal"}, run["outcome"]
        assert run["outcome"]["best"]["heldout_score"] is not None, run
        assert run["generation"] < 12, run


@pytest.mark.parametrize("mode", MODES, ids=[mode or "serial" for mode in MODES])
def test_a_stop_after_the_search_ended_reports_the_rule_that_ended_it(tmp_path, mode):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        run_id = submit(service, stepped_request(container_url, mode, 1))["run_id"]
        step_until(service, run_id, lambda answer: answer["cursor_phase"] == "heldout")
        status, stopping = http(service, "POST", f"/runs/{run_id}/stop")
        assert status == 202, stopping
        answer = step_until(service, run_id, lambda _: False)
        assert answer["cursor_phase"] == "completed", answer
        run = run_record(service, run_id)
        assert run["outcome"]["stopped_by"] == {"kind": "max_generations", "n": 1}, run["outcome"]
