"""A service as an operator runs it, end to end against `gepa_serve`
children: its folder restored elsewhere, a copy started beside the original,
its disk, its storage tools and its log."""

import contextlib
import os
import shutil
import signal
import sqlite3

import pytest

import _quarn_radizarari as q
import gepa_toy
from service_harness import (LOG_LINE, Service, agent_run_request, fake_codex_dir, http,
                             log_entries, run_dir_of, run_record, run_request, started, stoppable_container, submit, wait_for,
                             wait_terminal)


def the_result(run, with_usage=True):
    """What two runs of the same request must agree on, their spend among it."""
    result = {"status": run["status"], "outcome": {key: value for key, value in run["outcome"].items()
                                                    if key != "best"},
              "heldout_score": (run["outcome"].get("best") or {}).get("heldout_score"),
              "totals": run["totals"], "candidate_count": run["candidate_count"]}
    if with_usage:
        result["usage"] = run.get("usage")
    return result


def stopped_turns_spend(run_dir):
    """The prompt and completion tokens of the agent turns a stop cut or
    failed: paid as far as they had reported, they are counted once on top
    of what the turn taken again spends."""
    database = sqlite3.connect(run_dir / "workspace.sqlite", timeout=30)
    try:
        return database.execute(
            "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) "
            "FROM usage_ledger WHERE source_type IN ('proposer_turn_cut', 'failed_proposer_attempt')"
        ).fetchone()
    finally:
        database.close()


def step(service, run_id):
    """One manual step; whether it ended the run."""
    status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=120)
    assert status == 200, (status, answer, service.log())
    return answer["terminal"]


def step_to_end(service, run_id, most=200):
    for _ in range(most):
        if step(service, run_id):
            return run_record(service, run_id)
    raise AssertionError(f"run {run_id} did not end within {most} steps:\n{service.log()}")


# A database of today's services, which records its runs root, and one of
# the services before, whose rows alone say where their root was.
@pytest.mark.parametrize("root_recorded", [True, False], ids=["root recorded", "root not recorded"])
def test_a_service_folder_restored_elsewhere_finishes_its_run_where_it_stopped(tmp_path,
                                                                               root_recorded):
    agent = fake_codex_dir(tmp_path)
    original = tmp_path / "original"
    restored = tmp_path / "restored"
    (tmp_path / "reference").mkdir()
    original.mkdir()
    with stoppable_container(tmp_path) as container:
        with started(Service(tmp_path / "reference", agent_dir=agent)) as service:
            reference_id = submit(service, agent_run_request(container.url,
                                                             manual_step=True))["run_id"]
            reference = step_to_end(service, reference_id)
        assert reference["status"] == "succeeded", reference
        uninterrupted = len(container.requests("POST", "/rollout"))

        with started(Service(original, agent_dir=agent)) as service:
            run_id = submit(service, agent_run_request(container.url, manual_step=True))["run_id"]
            # Past its first rollouts and into the search, not at its end.
            for _ in range(50):
                assert not step(service, run_id), run_record(service, run_id)
                if run_record(service, run_id)["candidate_count"] > 1:
                    break
            assert run_record(service, run_id)["candidate_count"] > 1, service.log()
            assert len(container.requests("POST", "/rollout")) > uninterrupted
        shutil.copytree(original, restored)
        shutil.rmtree(original)
        if not root_recorded:
            database = sqlite3.connect(restored / "service.sqlite")
            with database:
                database.execute("DELETE FROM workspace_metadata WHERE key = 'service_runs_root'")
            database.close()

        with started(Service(restored, agent_dir=agent)) as service:
            ended = step_to_end(service, run_id)
            status, usage = http(service, "GET", "/workspace/usage")
            assert status == 200, usage
            status, storage = http(service, "GET", "/workspace/storage")
            assert status == 200, storage
        assert the_result(ended) == the_result(reference), service.log()
        # Every rollout paid once: the run's two halves together paid what
        # the uninterrupted run did.
        assert len(container.requests("POST", "/rollout")) == 2 * uninterrupted
    # Nothing written where the folder used to be.
    assert not original.exists(), sorted(str(p) for p in original.rglob("*"))
    runs_root = str(restored / "gepa_home" / "runs")
    assert usage["runs_root"] == runs_root, usage
    assert storage["runs_root"] == runs_root, storage
    measured = {run["run_id"]: run["bytes"] for run in usage["runs"]}
    assert measured[run_id] > 0, usage


def rollouts(container):
    return len(container.requests("POST", "/rollout"))


def logged_at(log, text):
    """The time of the first line of a service's log holding `text`, or None."""
    for line in log.splitlines():
        if text in line:
            return line.split(" ", 1)[0]
    return None


def test_a_copy_started_beside_the_original_steps_no_run_the_original_holds(tmp_path):
    agent = fake_codex_dir(tmp_path)
    shared_root = tmp_path / "runs"
    on_shared_root = {"QUARN_GEPA_SERVICE_RUNS_ROOT": str(shared_root)}
    original_folder = tmp_path / "original"
    copy_folder = tmp_path / "copy"
    for folder in (tmp_path / "reference", original_folder):
        folder.mkdir()
    with stoppable_container(tmp_path) as container:
        with started(Service(tmp_path / "reference", agent_dir=agent)) as service:
            reference_id = submit(service, agent_run_request(container.url))["run_id"]
            assert wait_terminal(service, reference_id) == "succeeded", service.log()
            reference = run_record(service, reference_id)
        uninterrupted = rollouts(container)

        with started(Service(original_folder, agent_dir=agent, env=on_shared_root)) as service:
            run_id = submit(service, agent_run_request(container.url))["run_id"]
            wait_for(lambda: rollouts(container) > uninterrupted, timeout=120,
                     what="the run's first rollout")
        shutil.copytree(original_folder, copy_folder)

        original = Service(original_folder, agent_dir=agent, env=on_shared_root)
        copy = Service(copy_folder, agent_dir=agent, env=on_shared_root)
        with started(original):
            paid = rollouts(container)
            wait_for(lambda: rollouts(container) > paid, timeout=120,
                     what="the original stepping its run again")
            with started(copy):
                assert wait_terminal(original, run_id) == "succeeded", original.log()
                ended = run_record(original, run_id)
                assert the_result(ended, with_usage=False) == \
                    the_result(reference, with_usage=False)
                # The stop may have cut an agent turn short, which is counted
                # as far as it had reported and taken again whole.
                cut_prompt, cut_completion = stopped_turns_spend(run_dir_of(original, run_id))
                assert ended["usage"] == {
                    **reference["usage"],
                    "input_tokens": reference["usage"]["input_tokens"] + cut_prompt,
                    "output_tokens": reference["usage"]["output_tokens"] + cut_completion}, \
                    (ended["usage"], reference["usage"], cut_prompt, cut_completion)
                # The copy took nothing of it: it waits, holding its lease,
                # and finds the run ended only once the original let go.
                copy_ended = logged_at(copy.log(), f"run {run_id} ended")
                if copy_ended is None:
                    assert run_record(copy, run_id)["status"] in ("queued", "running"), copy.log()
                else:
                    original_ended = logged_at(original.log(), f"run {run_id} ended")
                    assert original_ended is not None and copy_ended >= original_ended, \
                        (original.log(), copy.log())
                assert "waits for its lock" not in original.log(), original.log()
        # Each rollout paid once, by the original.
        assert rollouts(container) == 2 * uninterrupted
        # Once the original has let go, the copy finds the run ended and fails
        # nothing of it.
        with started(copy):
            assert wait_terminal(copy, run_id) == "succeeded", copy.log()
        assert rollouts(container) == 2 * uninterrupted


def test_the_python_deletion_of_a_run_a_live_service_steps_is_refused(tmp_path):
    agent = fake_codex_dir(tmp_path)
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent)) as service:
        run_id = submit(service, agent_run_request(container.url))["run_id"]
        wait_for(lambda: rollouts(container) > 0, timeout=120, what="the run's first rollout")
        run_dir = run_dir_of(service, run_id)
        with pytest.raises(Exception) as refused:
            q.gepa_delete_run_storage(str(run_dir), dry_run=False)
        # The refusal names who holds the run.
        assert service.url in str(refused.value), str(refused.value)
        with pytest.raises(Exception) as refused:
            q.gepa_compact_run_storage(str(run_dir), profile="minimal", dry_run=False)
        assert service.url in str(refused.value), str(refused.value)
        assert run_dir.is_dir()
        assert wait_terminal(service, run_id) == "succeeded", service.log()
    # An ended run is the tools' to remove.
    removed = q.gepa_delete_run_storage(str(run_dir), dry_run=False)
    assert removed["deleted"] is True, removed


def database_bytes(path):
    """The database file's size with its log written back into it."""
    connection = sqlite3.connect(path, timeout=30)
    try:
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    finally:
        connection.close()
    return path.stat().st_size


def test_pruning_gives_the_service_database_its_pages_back(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            started(Service(tmp_path)) as service:
        run_ids = [submit(service, run_request(container_url))["run_id"] for _ in range(12)]
        for run_id in run_ids:
            assert wait_terminal(service, run_id) == "succeeded", service.log()
        before = database_bytes(service.db_path)
        status, pruned = http(service, "POST", "/workspace/prune", {"dry_run": False})
        assert status == 200, pruned
        assert sorted(pruned["run_ids"]) == sorted(run_ids), pruned
        after = database_bytes(service.db_path)
    assert after < before, (before, after)


def test_a_root_past_its_soft_limit_refuses_submissions_and_holds_runs_until_freed(tmp_path):
    agent = fake_codex_dir(tmp_path)
    runs_root = tmp_path / "gepa_home" / "runs"
    # 16 MiB: far more than the run itself writes, far less than the filler.
    limits = {"disk_budget.soft_limit_gb": "0.015625", "disk_budget.hard_limit_gb": "1"}
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent, settings=limits)) as service:
        run_id = submit(service, agent_run_request(container.url, manual_step=True))["run_id"]
        for _ in range(50):
            assert not step(service, run_id), run_record(service, run_id)
            if rollouts(container) > 0:
                break
        assert rollouts(container) > 0, service.log()
        filler = runs_root / "filler.bin"
        with open(filler, "wb") as handle:
            handle.truncate(0)
            handle.write(b"\0" * (24 << 20))

        # The root's measurement is at most 10 s old: a submission sees the
        # filler within that. The probe is refused for its empty taskset when
        # the root has room, so it never queues a run.
        probe = agent_run_request(container.url)
        probe["taskset"]["train_ids"] = []
        wait_for(lambda: http(service, "POST", "/runs", probe)[0] == 507, timeout=60,
                 what="the full root refusing submissions")
        # The run's next step is held instead of going on.
        assert not step(service, run_id), run_record(service, run_id)
        assert "held at its last checkpoint" in service.log(), service.log()
        record = run_record(service, run_id)
        assert record["status"] in ("queued", "running"), record
        assert record["waiting_for"]["reason"] == "disk", record
        assert str(runs_root) in record["waiting_for"]["detail"], record
        paid = rollouts(container)
        for _ in range(3):
            assert not step(service, run_id)
        assert rollouts(container) == paid

        status, refused = http(service, "POST", "/runs", agent_run_request(container.url))
        assert status == 507, refused
        assert refused["error"]["code"] == "insufficient_storage", refused
        message = refused["error"]["message"]
        assert "soft limit" in message and "limit_bytes=16777216" in message, message
        assert refused["error"]["detail"]["used_bytes"] >= 24 << 20, refused

        filler.unlink()

        def ended():
            return step(service, run_id)
        wait_for(ended, timeout=120, what="the run to go on and end once space is freed")
        ended_record = run_record(service, run_id)
        assert ended_record["status"] == "succeeded", (ended_record, service.log())
        assert ended_record["waiting_for"] is None, ended_record
        assert "goes on: the runs root is back under its soft limit" in service.log()


def test_the_log_has_a_time_and_level_on_every_line_and_a_failed_run_its_cause(tmp_path):
    agent = fake_codex_dir(tmp_path)
    # A container away for good fails the run once a short window is over.
    short_outage = {"outage_window_seconds": 2, "outage_first_wait_seconds": 1}
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent, serve_options=short_outage)) as service:
        run_id = submit(service, agent_run_request(container.url))["run_id"]
        wait_for(lambda: rollouts(container) > 0, timeout=120, what="the run's first rollout")
        container.stop()
        assert wait_terminal(service, run_id) == "failed", service.log()
        error = run_record(service, run_id)["outcome"]["error"]
    lines = [line for line in service.log_path.read_text().splitlines() if line.strip()]
    assert lines, service.log()
    unformatted = [line for line in lines if not LOG_LINE.match(line)]
    assert unformatted == [], unformatted
    assert ("ERROR", "service",
            f"run {run_id} ended: failed: {error['kind']}: {error['message']}") in \
        log_entries(service), service.log()


def test_a_turn_a_clean_stop_ends_is_logged_as_stopped_not_failed(tmp_path):
    turns = tmp_path / "agent_turns"
    slow_agent = fake_codex_dir(tmp_path, "--turn-marker", str(turns), "--turn-delay", "600",
                                name="slow-agent")
    with stoppable_container(tmp_path) as container:
        service = Service(tmp_path, agent_dir=slow_agent).start()
        try:
            submit(service, agent_run_request(container.url))
            wait_for(turns.exists, timeout=120, what="the proposer's turn to start")
            service.process.send_signal(signal.SIGTERM)
            service.process.wait(timeout=60)
        finally:
            service.stop()
            # An agent the stop failed to end, which no longer has anyone to answer.
            for pid in turns.read_text().split():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
    proposer = [entry for entry in log_entries(service) if entry[1] == "proposer"]
    assert any("turn stopped" in text for _, _, text in proposer), service.log()
    assert not any("proposer failed" in text for _, _, text in proposer), service.log()


def test_a_copy_waits_for_the_lock_of_a_run_the_original_holds_between_its_steps(tmp_path):
    agent = fake_codex_dir(tmp_path)
    on_shared_root = {"QUARN_GEPA_SERVICE_RUNS_ROOT": str(tmp_path / "runs")}
    original_folder = tmp_path / "original"
    copy_folder = tmp_path / "copy"
    original_folder.mkdir()
    with stoppable_container(tmp_path) as container:
        with started(Service(original_folder, agent_dir=agent, env=on_shared_root)) as service:
            run_id = submit(service, agent_run_request(container.url,
                                                       manual_step=True))["run_id"]
        shutil.copytree(original_folder, copy_folder)
        original = Service(original_folder, agent_dir=agent, env=on_shared_root)
        copy = Service(copy_folder, agent_dir=agent, env=on_shared_root)
        with started(original), started(copy):
            # Once it has stepped the run, the original holds it between steps.
            for _ in range(50):
                assert not step(original, run_id)
                if rollouts(container) > 0:
                    break
            paid = rollouts(container)
            assert paid > 0, original.log()
            # The copy's first step claims the run in its own database, the
            # next one meets the original's lock.
            for _ in range(2):
                assert not step(copy, run_id)
            waiting = run_record(copy, run_id)["waiting_for"]
            assert waiting is not None and waiting["reason"] == "run_lock", waiting
            assert original.url in waiting["detail"], waiting
            assert waiting["next_try_at"] is None, waiting
            assert rollouts(container) == paid
            # The same wait, not a new one, at the copy's next try.
            assert not step(copy, run_id)
            assert run_record(copy, run_id)["waiting_for"]["since"] == waiting["since"]
            ended = step_to_end(original, run_id)
            assert ended["status"] == "succeeded", ended
            paid = rollouts(container)
            # Let go at its end: the copy finds the run ended and pays nothing.
            assert step_to_end(copy, run_id)["status"] == "succeeded", copy.log()
            assert run_record(copy, run_id)["waiting_for"] is None
        assert rollouts(container) == paid
