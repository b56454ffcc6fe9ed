"""Direct runs through the module, end to end against the fake task container
and the fake chat endpoint: a seed-only run, a run that improves its prompt,
configuration and run failures, and runs killed at different steps that
resume to the same result."""

import json
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

import _quarn_radizarari as q
from gepa_toy import (API_KEY, feed_lines, stored_frames, run_child_until, API_KEY_ENV, FAKE_PYTHON, FAKES, SEED_PROMPT, chat_endpoint, proposer_spending,
                      run_environment, task_container, toy_scenario, winner, workspace_facts,
                      write_config)


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def heldout_scores(manifest):
    return {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}


def read_manifest(result):
    with open(result.manifest_path, encoding="utf-8") as handle:
        return json.load(handle)


def test_seed_only_run_completes_and_the_result_matches_its_manifest(toy_env):
    # The run starts the task container itself from `container.command`.
    scenario = toy_env / "scenario.json"
    scenario.write_text(json.dumps(toy_scenario()))
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    config = write_config(
        toy_env, container_url=f"http://127.0.0.1:{port}", max_generations=0,
        container_command=[*FAKE_PYTHON, str(FAKES / "fake_task_container.py"),
                           "--port", str(port), "--scenario", str(scenario)])
    result = q.GepaRun.from_toml(str(config)).execute()
    assert type(result) is q.GepaRunResult
    manifest = read_manifest(result)
    as_dict = result.to_dict()
    assert list(as_dict) == sorted(as_dict)
    assert "correlation" not in as_dict
    for name in ["best_candidate", "manifest_path", "event_feed_path",
                 "normalized_event_feed_path", "cache_profile_path", "candidate_registry_path",
                 "frontier_path", "score_chart_path", "storage_report_path",
                 "run_registry_path", "workspace_db_path", "artifact_refs", "usage",
                 "state_history"]:
        assert getattr(result, name) == as_dict[name], name
        if name in manifest:
            assert manifest[name] == as_dict[name], name
    assert result.best_candidate["payload"] == {"system_prompt": SEED_PROMPT}
    assert list(heldout_scores(manifest).values()) == [pytest.approx(0.4)]
    refs = result.artifact_refs
    assert refs and all(list(ref) == ["bytes", "kind", "path", "retention", "sha256"]
                        for ref in refs)
    refs[0]["path"] = "changed"
    assert result.artifact_refs[0]["path"] != "changed"
    assert result.cost_usd is None or isinstance(result.cost_usd, float)
    for path in [result.manifest_path, result.frontier_path, result.score_chart_path,
                 result.workspace_db_path, result.event_feed_path]:
        assert os.path.exists(path), path
    events = [json.loads(line) for line in open(result.event_feed_path) if line.strip()]
    kinds = [event.get("event_type") or event.get("type") or event.get("kind") for event in events]
    assert "gepa.run.finished" in json.dumps(kinds)


def test_two_generations_find_a_better_prompt_than_the_seed(toy_env):
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=2)
        result = q.GepaRun.from_toml(str(config)).execute()
    prompt = result.best_candidate["payload"]["system_prompt"]
    assert prompt != SEED_PROMPT
    assert "step by step" in prompt
    scores = heldout_scores(read_manifest(result))
    assert scores[result.best_candidate["candidate_id"]] > max(
        score for candidate, score in scores.items()
        if candidate != result.best_candidate["candidate_id"])


@pytest.mark.parametrize("run_id, output_dir", [
    ("heldout-check", "runs"), ("toy", "val_score_runs/heldout")])
def test_a_run_named_for_what_it_tests_still_proposes(toy_env, run_id, output_dir):
    # The leak guard judges what the proposer is shown of the task; the run's
    # own id and directory, which the workspace files carry, are not that.
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, max_generations=1)
        text = config.read_text().replace(str(toy_env / "runs"), str(toy_env / output_dir))
        config.write_text(text)
        result = q.GepaRun.from_toml(str(config)).execute()
    with open(result.candidate_registry_path, encoding="utf-8") as handle:
        registry = json.load(handle)
    assert [c for c in registry if c["source"] != "seed"], registry
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]


def test_every_candidate_keeps_the_generation_it_was_proposed_in(toy_env):
    # The stage finalizations write their own acceptance metadata over the
    # proposal's; the generation must survive them, in the registry file and
    # in the workspace the service's candidate views read.
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=2)
        result = q.GepaRun.from_toml(str(config)).execute()
    with open(result.candidate_registry_path, encoding="utf-8") as handle:
        registry = json.load(handle)
    proposed = [c for c in registry if c["source"] != "seed"]
    # Generations count from 0, as the run cursor counts them.
    assert [c["acceptance_metadata"].get("generation") for c in proposed] == [0, 1], proposed
    assert all("comparison_result" in c["acceptance_metadata"] for c in proposed)


def test_an_invalid_file_raises_config_error_with_the_exact_message(toy_env):
    config = write_config(toy_env, container_url="http://127.0.0.1:9")
    text = config.read_text().replace(
        'train_ids = ["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]',
        "train_ids = []")
    config.write_text(text)
    with pytest.raises(q.ConfigError) as raised:
        q.GepaRun.from_toml(str(config)).execute()
    assert str(raised.value) == ("quarn_optimizer_config_error: configuration error: "
                                 "taskset.train_ids must contain at least one task id")


def rollout_requests(container_url):
    with urllib.request.urlopen(container_url + "/__control/requests") as answer:
        log = json.load(answer)["requests"]
    return [entry for entry in log if entry["path"] == "/rollout"]


def test_a_container_failing_every_rollout_fails_the_run_once_with_the_breakers_message(toy_env):
    scenario = toy_scenario()
    # One scored seed row keeps the run going past the seed to the held-out
    # rows, where the eighth sample trips the breaker.
    scenario["routes"] = {"POST /rollout": [{"action": "default"},
                                            {"status": 500, "json": {"error": "broken"},
                                             "sticky": True}]}
    run_dir = toy_env / "runs" / "failing"
    # The breaker's rate names the first failure, which is the cause to mend.
    breaker = ("rollout infra failure rate 0.88 exceeds tolerance 0.25 (window=8 rollouts); "
               "first failure: container request /rollout failed with status 500: "
               '{"error": "broken"}')
    expected = (f"quarn_optimizer_failed: optimizer run failed: GEPA run failing failed "
                f"(quarn_optimizer_failed): {breaker} [manifest: {run_dir / 'result_manifest.json'}]")
    with task_container(toy_env, scenario) as container_url:
        config = write_config(toy_env, container_url=container_url, run_id="failing",
                              max_generations=0)
        with pytest.raises(q.RunFailedError) as raised:
            q.GepaRun.from_toml(str(config)).execute()
        assert str(raised.value) == expected
        sent = len(rollout_requests(container_url))
        events = [json.loads(line) for line in (run_dir / "events.jsonl").read_text().splitlines()]
        types = [event["type"] for event in events]
        # The eighth failed rollout trips the breaker, and the run ends there.
        assert types.count("rollout.circuit_breaker.tripped") == 1
        trip = types.index("rollout.circuit_breaker.tripped")
        assert types[:trip].count("rollout.attempt.failed") == 7
        assert "gepa.run.failed" in types[trip:]

        # The run is over: a second execute says it failed earlier, how to
        # start over, then the same, and sends nothing.
        with pytest.raises(q.RunFailedError) as again:
            q.GepaRun.from_toml(str(config)).execute()
        prefix = "quarn_optimizer_failed: optimizer run failed: "
        said = str(again.value)
        assert said.startswith(prefix + "run failing failed earlier, at "), said
        assert (f"; to start over, give run.run_id a new id or remove {run_dir}: "
                + expected.removeprefix(prefix)) in said
        assert len(rollout_requests(container_url)) == sent
    events = (run_dir / "events.jsonl").read_text()
    assert events.count('"rollout.circuit_breaker.tripped"') == 1

    manifest = json.loads((run_dir / "result_manifest.json").read_text())
    assert manifest["schema_version"] == "gepa_failure_manifest.v1"
    assert manifest["status"] == "failed"
    assert manifest["failure"] == {"error_code": "quarn_optimizer_failed", "message": breaker,
                                   "reason_code": "rollout_failure_rate_exceeded"}
    entries = []
    for line in (toy_env / "runs" / "run_registry.jsonl").read_text().splitlines():
        if line.strip():
            read = json.loads(line)
            entries.extend(read if isinstance(read, list) else [read])
    assert [entry["status"] for entry in entries if entry.get("run_id") == "failing"].count(
        "failed") == 1


def test_task_rows_that_name_no_split_fail_instead_of_measuring_the_parent_forever(toy_env):
    # Frames take their split from the rollout's task row; rows without one
    # never match the train split, so the parent's minibatch reference could
    # never be found. The run must stop with the reference error rather than
    # spend its whole budget re-measuring the parent.
    scenario = toy_scenario()
    for rows in scenario["state"]["tasks"].values():
        for row in rows:
            row.pop("split")
    with task_container(toy_env, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="no-split", max_generations=2)
        with pytest.raises(q.InvariantError, match="is missing minibatch reference scores "
                                                    "for generation [0-9]+"):
            q.GepaRun.from_toml(str(config)).execute()
    events = (toy_env / "runs" / "no-split" / "events.jsonl").read_text()
    assert events.count('"parent_minibatch_reference.completed"') == 1


# ---- crash and resume ----

RUNNER = """
import json, sys
import _quarn_radizarari as q
result = q.GepaRun.from_toml(sys.argv[1]).execute()
print(json.dumps({"manifest_path": result.manifest_path}))
"""


event_count = feed_lines


def interrupt_run_child(config, environment, feed, after_events=25):
    """Runs `config` in a child and sends it SIGINT once its feed holds
    `after_events` lines; returns the ended child and its standard error."""
    errors = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen([sys.executable, "-c", RUNNER, str(config)], env=environment,
                             stdout=subprocess.PIPE, stderr=errors, text=True)
    deadline = time.monotonic() + 120
    while event_count(feed) < after_events and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert child.poll() is None, "the run ended before it could be interrupted"
    child.send_signal(signal.SIGINT)
    child.wait(timeout=120)
    errors.seek(0)
    return child, errors.read()


def run_child(config, environment, kill_after_events=None, timeout=240):
    """Runs `execute` in a child process; with `kill_after_events`, SIGKILLs it
    once its event feed holds that many lines. Returns the manifest path of a
    finished run, or None for a killed one."""
    feed = config.parent / "runs" / "resume" / "events.jsonl"
    kill_when = None
    if kill_after_events is not None:
        kill_when = lambda: event_count(feed) >= kill_after_events  # noqa: E731
    return run_child_until(config, environment, kill_when, timeout)


def rollout_facts(manifest_path):
    return workspace_facts(manifest_path,
                           "SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits")


def without_cache_hit(value):
    if isinstance(value, dict):
        return {key: without_cache_hit(item) for key, item in value.items() if key != "cache_hit"}
    if isinstance(value, list):
        return [without_cache_hit(item) for item in value]
    return value


def rollout_rows(manifest_path):
    """Every materialization and evaluation cache row, without their write
    times and without the cache-hit flag: a rollout that a kill cut short is
    sent again on resume and answered from the request cache."""
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        out = {}
        for table, key in [("materializations", "materialization_id"),
                           ("evaluation_cache", "cache_key")]:
            cursor = database.execute(f"SELECT * FROM {table} ORDER BY {key}")
            names = [column[0] for column in cursor.description]
            rows = []
            for row in cursor.fetchall():
                kept = {}
                for name, value in zip(names, row):
                    if name in {"created_at", "updated_at", "cache_hit"}:
                        continue
                    if name.endswith("_json") and value is not None:
                        value = without_cache_hit(json.loads(value))
                    kept[name] = value
                rows.append(kept)
            out[table] = rows
    finally:
        database.close()
    return out


def frames_of_run(manifest_path):
    """The frames the run's candidates hold and the frames it stored (see
    stored_frames)."""
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    return stored_frames(manifest["workspace_db_path"])


def first_job_end_of_stage(feed, stage):
    """How many lines the feed holds up to the first job end of the stage."""
    with open(feed, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            event = json.loads(line)
            if (event["type"] == "runtime.job.completed"
                    and event.get("fields", {}).get("active_stage") == stage):
                return number
    raise AssertionError(f"no job end of the {stage} stage in {feed}")


def test_a_run_whose_groups_undo_records_outgrow_memory_completes(toy_env):
    # A hundred held-out rows consumed in one durable group, inside the group
    # of the steps around it: the undo records of its savepoints grow past
    # what SQLite keeps in memory by default, and once failed a write there
    # as "database or disk is full".
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from direct_run_bench import config_for as sized_config, scenario_for as sized_scenario
    with task_container(toy_env, sized_scenario(900, 100)) as container_url:
        config = sized_config(toy_env, container_url, 900, 100)
        manifest_path = run_child(config, run_environment(toy_env))
    with open(manifest_path, encoding="utf-8") as handle:
        assert heldout_scores(json.load(handle))


def test_a_run_killed_at_any_step_resumes_to_the_same_result(tmp_path):
    environment = run_environment(tmp_path)
    with task_container(tmp_path) as container_url, chat_endpoint() as chat_url:
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = run_child(write_config(reference_dir, container_url=container_url,
                                           chat_url=chat_url, run_id="resume"),
                              run_environment(reference_dir))
        expected, _, _, expected_rollouts = rollout_facts(reference)
        expected_rows = rollout_rows(reference)
        expected_frames = frames_of_run(reference)
        assert expected_rows["materializations"]
        reference_feed = reference_dir / "runs" / "resume" / "events.jsonl"
        total_events = event_count(reference_feed)
        assert total_events > 60
        # A stage's batch ends: its consumption stores the batch's frames,
        # the stage's save is still to come.
        batch_ends = [first_job_end_of_stage(reference_feed, stage)
                      for stage in ["candidate_minibatch", "candidate_full_train", "heldout"]]

        for kill_at in [5, 25, total_events // 2, total_events - 10, *batch_ends]:
            run_dir = tmp_path / f"killed-{kill_at}"
            run_dir.mkdir()
            config = write_config(run_dir, container_url=container_url, chat_url=chat_url,
                                  run_id="resume")
            env = run_environment(run_dir)
            assert run_child(config, env, kill_after_events=kill_at) is None
            # A second kill a little later in the resumed run, then a run to the end.
            run_child(config, env, kill_after_events=event_count(
                run_dir / "runs" / "resume" / "events.jsonl") + 7)
            manifest_path = run_child(config, env)
            manifest, reserved, twice, rollouts = rollout_facts(manifest_path)
            assert winner(manifest) == winner(expected), kill_at
            assert heldout_scores(manifest) == heldout_scores(expected), kill_at
            assert reserved == 0, kill_at
            assert twice == [], kill_at
            assert rollouts == expected_rollouts, kill_at
            # The rows of a rollout are stored with the checkpoint that counts
            # it: a kill between the two loses both, and the resumed run
            # writes them as the uninterrupted one did.
            assert rollout_rows(manifest_path) == expected_rows, kill_at
            # The frames a batch stored ahead of its stage's save are the
            # stage's own until it ends: its candidate takes them once.
            assert frames_of_run(manifest_path) == expected_frames, kill_at


def test_a_run_interrupted_by_sigint_stops_at_a_step_and_resumes_to_the_same_result(tmp_path):
    with task_container(tmp_path) as container_url, chat_endpoint(delay_ms=300) as chat_url:
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = run_child(write_config(reference_dir, container_url=container_url,
                                           chat_url=chat_url, run_id="resume"),
                              run_environment(reference_dir))
        expected, _, _, expected_rollouts = rollout_facts(reference)

        run_dir = tmp_path / "interrupted"
        run_dir.mkdir()
        config = write_config(run_dir, container_url=container_url, chat_url=chat_url,
                              run_id="resume")
        env = run_environment(run_dir)
        feed = run_dir / "runs" / "resume" / "events.jsonl"
        child, stderr = interrupt_run_child(config, env, feed)
        # An uncaught KeyboardInterrupt ends Python as SIGINT would.
        assert child.returncode == -signal.SIGINT, stderr[-4000:]
        assert "KeyboardInterrupt" in stderr
        # Stopped between two steps, well before its end; it resumes.
        reference_feed = reference_dir / "runs" / "resume" / "events.jsonl"
        assert event_count(feed) < event_count(reference_feed)
        manifest_path = run_child(config, env)
        manifest, reserved, twice, rollouts = rollout_facts(manifest_path)
        assert winner(manifest) == winner(expected)
        assert heldout_scores(manifest) == heldout_scores(expected)
        assert reserved == 0
        assert twice == []
        assert rollouts == expected_rollouts


def test_an_edited_configuration_of_an_unfinished_run_is_refused_or_named(tmp_path, capfd,
                                                                           monkeypatch):
    # What the run has fixed (its rows) is refused, since it would go on with
    # the stored ones; a changed limit is named and takes effect from here.
    with task_container(tmp_path) as container_url, chat_endpoint(delay_ms=300) as chat_url:
        config = write_config(tmp_path, container_url=container_url, chat_url=chat_url,
                              run_id="edited", max_generations=3)
        env = run_environment(tmp_path)
        feed = tmp_path / "runs" / "edited" / "events.jsonl"
        child, stderr = interrupt_run_child(config, env, feed)
        assert child.returncode == -signal.SIGINT, stderr[-4000:]
        original = config.read_text()
        for name in (API_KEY_ENV, "GEPA_HOME"):
            monkeypatch.setenv(name, env[name])
        config.write_text(original.replace(
            '["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]',
            '["train-0", "train-1", "train-2"]'))
        with pytest.raises(q.ConfigError) as refused:
            q.GepaRun.from_toml(str(config)).execute()
        assert ("run edited is unfinished and the configuration changed gepa.task_pools.minibatch, "
                "gepa.task_pools.pareto, gepa.task_pools.reflection, taskset.train_ids, which the "
                "run has already fixed") in str(refused.value)
        config.write_text(original.replace("max_generations = 3", "max_generations = 1"))
        capfd.readouterr()
        result = q.GepaRun.from_toml(str(config)).execute()
        assert ("run edited continues with the configuration changed in gepa.max_generations; "
                "the changes take effect from here") in capfd.readouterr().err
    with open(result.candidate_registry_path, encoding="utf-8") as handle:
        generations = {c["acceptance_metadata"].get("generation")
                       for c in json.load(handle) if c["source"] != "seed"}
    assert generations <= {0}, generations


def test_chat_answers_that_are_refused_are_charged_what_they_billed(toy_env):
    # Three paid answers, each refused for its content: not JSON, JSON in a
    # fence, no choices at all.
    usage = {"prompt_tokens": 1000, "completion_tokens": 200, "total_tokens": 1200}
    steps = [{"content": "I would rather not.", "usage": usage},
             {"fence": True, "usage": usage},
             {"extra": {"choices": []}, "usage": usage}]
    script = toy_env / "refused_chat.json"
    script.write_text(json.dumps({"steps": steps}))
    with task_container(toy_env) as container_url, chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1)
        with pytest.raises(q.RunFailedError) as failed:
            q.GepaRun.from_toml(str(config)).execute()
    manifest_path = str(failed.value).rsplit("[manifest: ", 1)[1].rstrip("]")
    manifest, commits, ledger = proposer_spending(manifest_path)
    assert commits == [(3000, 600, 3600)]
    assert ledger == [(3000, 600, 3600)]
    assert manifest["usage"]["proposer_calls"] == 1
    workspace = toy_env / "runs" / "toy" / "proposer_workspaces" / "generation_000"
    recorded = json.loads(
        (workspace / ".agent_artifacts" / "chat_refused_attempts.json").read_text())
    assert [attempt["attempt"] for attempt in recorded["attempts"]] == [1, 2, 3]
    assert [attempt["usage"] for attempt in recorded["attempts"]] == [usage] * 3
    causes = [attempt["cause"] for attempt in recorded["attempts"]]
    assert causes[0].startswith("manifest JSON parse failed")
    assert causes[1].startswith("manifest JSON parse failed")
    assert causes[2] == "response missing choices[0].message.content"


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("reported_cost", [None, 0.25])
def test_a_failed_proposer_calls_budget_commit_holds_what_its_answers_billed(
        toy_env, mode, reported_cost):
    # Three paid answers whose content is not JSON: the failed job's budget
    # commit holds their tokens and their cost (what they reported, else the
    # configured ceiling the usage ledger charges too), so the run's token
    # and cost limits see them.
    usage = {"prompt_tokens": 1000, "completion_tokens": 200, "total_tokens": 1200}
    if reported_cost is not None:
        usage["cost_usd"] = reported_cost
    script = toy_env / "refused_chat.json"
    script.write_text(json.dumps({"steps": [{"content": "I would rather not.", "usage": usage}] * 3}))
    with task_container(toy_env) as container_url, chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1,
                              extra=f'[gepa.pipeline]\nmode = "{mode}"\n',
                              gepa_extra="proposer_estimated_cost_usd = 1.0\n"
                                         "proposer_estimated_prompt_tokens = 5000\n"
                                         "proposer_estimated_completion_tokens = 1000")
        with pytest.raises(q.RunFailedError):
            q.GepaRun.from_toml(str(config)).execute()
    database = sqlite3.connect(str(toy_env / "runs" / "toy" / "workspace.sqlite"))
    try:
        commits = database.execute(
            "SELECT prompt_tokens, completion_tokens, total_tokens, cost_usd FROM budget_commits "
            "WHERE runtime_effect_id IN (SELECT runtime_effect_id FROM runtime_effects "
            "WHERE lane = 'proposer')").fetchall()
        ledger = database.execute(
            "SELECT cost_usd FROM usage_ledger WHERE source_type = 'proposer_generation'").fetchall()
    finally:
        database.close()
    charged = 1.0 if reported_cost is None else pytest.approx(3 * reported_cost)
    assert commits == [(3000, 600, 3600, charged)]
    assert ledger == [(charged,)]


def test_a_chat_proposer_without_its_key_stops_the_run_before_any_rollout(toy_env, monkeypatch):
    monkeypatch.delenv(API_KEY_ENV)
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="keyless", max_generations=1)
        with pytest.raises(q.ProposerError, match=f"requires non-empty {API_KEY_ENV}"):
            q.GepaRun.from_toml(str(config)).execute()
        assert rollout_requests(container_url) == []
        # Nothing was failed: with the key set the same run goes on to its end.
        monkeypatch.setenv(API_KEY_ENV, API_KEY)
        result = q.GepaRun.from_toml(str(config)).execute()
        assert result.best_candidate["payload"]["system_prompt"] != SEED_PROMPT


def chat_requests(chat_url):
    with urllib.request.urlopen(chat_url.removesuffix("/v1") + "/__control/requests") as answer:
        return json.load(answer)


@pytest.mark.parametrize("case", ["error status", "no reward"])
def test_a_seed_with_no_scored_row_ends_the_run_before_the_proposer_is_called(toy_env, case):
    # A tolerance the breaker never passes: the seed's evaluation ends with
    # every row failed, and nothing is left for a proposer to learn from.
    scenario = toy_scenario()
    if case == "error status":
        scenario["routes"] = {"POST /rollout": [{"status": 500, "body": "internal error",
                                                 "sticky": True}]}
        cause = "container request /rollout failed with status 500: internal error"
    else:
        scenario["routes"] = {"POST /rollout": [{"json": {"rollout_id": "r", "status": "ok"},
                                                 "sticky": True}]}
        cause = "rollout response must include numeric reward_info.outcome_reward"
    with task_container(toy_env, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="unscored", max_generations=2,
                              gepa_extra="rollout_failure_rate_tolerance = 1.0")
        with pytest.raises(q.RunFailedError) as raised:
            q.GepaRun.from_toml(str(config)).execute()
        assert chat_requests(chat_url) == []
    message = str(raised.value)
    assert "(gepa_seed_unscored): seed candidate" in message
    assert "has no scored train row" in message
    assert f"first failure: {cause}" in message


def test_a_rollout_answer_without_its_stream_descriptor_is_a_contract_error_sent_once(toy_env):
    scenario = toy_scenario()
    del scenario["state"]["rollout"]["extra_fields"]["stream"]
    with task_container(toy_env, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="streamless", max_generations=1)
        with pytest.raises(q.QuarnOptimizerError) as raised:
            q.GepaRun.from_toml(str(config)).execute()
        tasks = [json.dumps(entry["json"].get("task"), sort_keys=True)
                 for entry in rollout_requests(container_url)]
        assert chat_requests(chat_url) == []
    assert "omitted its declared stream descriptor" in str(raised.value)
    # Not retried: no task is sent twice.
    assert len(tasks) == len(set(tasks)), tasks


SAME_RUN_RUNNER = """
import json, sys
import _quarn_radizarari as q
run = q.GepaRun.from_toml(sys.argv[1])
try:
    run.execute()
    print(json.dumps({"interrupted": None}), flush=True)
except KeyboardInterrupt as stopped:
    print(json.dumps({"interrupted": str(stopped)}), flush=True)
print(json.dumps({"manifest_path": run.execute().manifest_path}), flush=True)
"""


def test_a_run_without_run_id_continues_on_the_same_object_after_ctrl_c(tmp_path):
    with task_container(tmp_path) as container_url, chat_endpoint(delay_ms=300) as chat_url:
        config = write_config(tmp_path, container_url=container_url, chat_url=chat_url)
        config.write_text(config.read_text().replace('run_id = "toy"\n', ""))
        runs = tmp_path / "runs"
        errors = tempfile.TemporaryFile(mode="w+")
        child = subprocess.Popen([sys.executable, "-c", SAME_RUN_RUNNER, str(config)],
                                 env=run_environment(tmp_path), stdout=subprocess.PIPE,
                                 stderr=errors, text=True)
        deadline = time.monotonic() + 120
        while child.poll() is None and time.monotonic() < deadline:
            feeds = list(runs.glob("*/events.jsonl"))
            if feeds and event_count(feeds[0]) >= 25:
                break
            time.sleep(0.005)
        assert child.poll() is None, "the run ended before it could be interrupted"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=240)
        errors.seek(0)
        assert child.returncode == 0, errors.read()[-4000:]
    lines = [json.loads(line) for line in out.splitlines()]
    stopped = lines[0]["interrupted"]
    # The one run directory is the run the interrupt named, and the second
    # execute finished it there rather than starting another.
    (run_dir,) = [path for path in runs.iterdir() if path.is_dir()]
    assert stopped == (f"GEPA run {run_dir.name} stopped at a step boundary with everything it "
                       "did checkpointed; calling execute() again continues it (from a new "
                       f'process, set run.run_id = "{run_dir.name}" in its configuration)')
    assert pathlib.Path(lines[1]["manifest_path"]).parent == run_dir


def stored_state(run_dir, home):
    """Every row of the run's databases and the bytes of its feeds, its
    registry and the run index."""
    state = {}
    for name in ["workspace.sqlite", "transitions.sqlite"]:
        database = sqlite3.connect(str(run_dir / name))
        try:
            state[name] = list(database.iterdump())
        finally:
            database.close()
    for path in [run_dir / "events.jsonl", run_dir / "events.optimizer.jsonl",
                 run_dir.parent / "run_registry.jsonl", home / "index.jsonl"]:
        state[path.name] = path.read_bytes()
    return state


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined"])
def test_a_completed_run_executed_again_writes_nothing_to_it(toy_env, mode):
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=0,
                              extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n')
        first = q.GepaRun.from_toml(str(config)).execute()
        run_dir = toy_env / "runs" / "toy"
        before = stored_state(run_dir, toy_env / "gepa-home")
        for _ in range(2):
            again = q.GepaRun.from_toml(str(config)).execute()
            assert again.manifest_path == first.manifest_path
        after = stored_state(run_dir, toy_env / "gepa-home")
    for name in before:
        assert after[name] == before[name], name
    last = json.loads(before["events.jsonl"].splitlines()[-1])
    assert last["type"] != "gepa.run.started"
    database = sqlite3.connect(str(run_dir / "workspace.sqlite"))
    try:
        (state,) = database.execute(
            "SELECT state FROM optimization_runs WHERE run_id = 'toy'").fetchone()
    finally:
        database.close()
    assert state == "completed"


def test_a_torn_registry_line_blocks_no_run_and_a_malformed_whole_line_is_named(toy_env):
    # The runs root's registry serves every run of the root: what an
    # interrupted append left at its end is cut back and the run goes on.
    registry = toy_env / "runs" / "run_registry.jsonl"
    registry.parent.mkdir(parents=True)
    registry.write_text('{"run_id":"gepa_dead","status":"sta')
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=0)
        q.GepaRun.from_toml(str(config)).execute()
        lines = registry.read_text().splitlines(keepends=True)
        assert [json.loads(line)["status"] for line in lines] == ["started", "finished"]
        assert all(line.endswith("\n") for line in lines)
        # A whole line that is no entry is refused, by file and line.
        registry.write_text(lines[0] + '{"run_id":"other"}\n')
        other = write_config(toy_env, container_url=container_url, max_generations=0,
                             run_id="other")
        with pytest.raises(q.QuarnOptimizerError) as refused:
            q.GepaRun.from_toml(str(other)).execute()
    assert f"{registry} line 2: json error: missing field `" in str(refused.value)
    assert registry.read_text() == lines[0] + '{"run_id":"other"}\n'


def test_a_run_says_whether_it_started_its_container_command(toy_env, capfd):
    # A container already answering at container.url is used, and the
    # command (one that would fail) is not started: the run says so.
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=0,
                              container_command=[sys.executable, "-c", "raise SystemExit(3)"])
        capfd.readouterr()
        q.GepaRun.from_toml(str(config)).execute()
    assert (f"run toy: a container already answers at container.url {container_url}; "
            "container.command was not started") in capfd.readouterr().err


def test_two_threads_executing_one_fresh_run_object_share_its_run_id(toy_env):
    # The container holds each request until a second one arrives (or a few
    # seconds pass), so both executions are under way at once.
    import http.server
    import threading
    arrived = threading.Barrier(2, timeout=3)

    class Held(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            try:
                arrived.wait()
            except threading.BrokenBarrierError:
                pass
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Held)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        config = write_config(toy_env, container_url=f"http://127.0.0.1:{server.server_address[1]}")
        config.write_text(config.read_text().replace('run_id = "toy"\n', ""))
        run = q.GepaRun.from_toml(str(config))
        errors = []

        def execute():
            try:
                run.execute()
            except q.QuarnOptimizerError as error:
                errors.append(error)

        threads = [threading.Thread(target=execute) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=240)
    finally:
        server.shutdown()
        server.server_close()
    assert len(errors) == 2
    assert len([path for path in (toy_env / "runs").iterdir() if path.is_dir()]) == 1


def test_a_completed_run_executed_again_says_it_returns_its_stored_result(toy_env, capsys):
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=0)
        first = q.GepaRun.from_toml(str(config)).execute()
        sent = len(rollout_requests(container_url))
        capsys.readouterr()
        again = q.GepaRun.from_toml(str(config)).execute()
        notice = capsys.readouterr().err
        assert again.manifest_path == first.manifest_path
        assert notice.startswith("run toy already completed at ")
        assert "; returning its stored result (to start over, give run.run_id a new id or " \
               f"remove {toy_env / 'runs' / 'toy'})" in notice
        assert "differs" not in notice
        # A changed file does not run it again; the notice names what changed.
        config.write_text(config.read_text().replace("minibatch_size = 3", "minibatch_size = 2"))
        q.GepaRun.from_toml(str(config)).execute()
        notice = capsys.readouterr().err
        assert ("returning its stored result; the configuration differs from the stored run's "
                "in gepa.minibatch_size (") in notice
        assert len(rollout_requests(container_url)) == sent
