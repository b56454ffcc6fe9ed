"""Direct runs in the two pipelined modes, end to end against the fake task
container and the fake chat endpoint: each finds a better prompt than the
seed and leaves no lane work behind, and a run killed at several ticks
resumes to the winner of an uninterrupted one."""

import json
import sqlite3

import pytest

import _quarn_radizarari as q
from gepa_toy import (SEED_PROMPT, TOY, agent_proposer, chat_endpoint, run_environment,
                      task_container, write_config)
from test_gepa_direct_run import (event_count, heldout_scores, read_manifest, rollout_facts,
                                  run_child, winner)


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def pipeline_table(mode, policy="full", extra=""):
    return f"""
[gepa.pipeline]
mode = "{mode}"
staleness_policy = "{policy}"
{extra}
"""


def final_cursor(manifest_path):
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        row = database.execute(
            "SELECT snapshot_json FROM checkpoints WHERE checkpoint_kind = 'gepa_cursor' "
            "ORDER BY sequence_number DESC LIMIT 1").fetchone()
    finally:
        database.close()
    return json.loads(row[0])


def assert_lanes_drained(cursor):
    state = cursor["pipeline_state"]
    for key in ["propose_queue", "rollout_queue", "evaluate_queue", "pending_job_ids",
                "pending_effect_ids"]:
        assert state[key] == [], key
    assert state["lane_leases"] == {}
    assert state["candidate_partials"] == {}
    assert cursor["pending_job_id"] is None


def assert_improved(result):
    prompt = result.best_candidate["payload"]["system_prompt"]
    assert prompt != SEED_PROMPT
    assert "step by step" in prompt
    scores = heldout_scores(read_manifest(result))
    seed = [candidate for candidate, score in scores.items()
            if candidate != result.best_candidate["candidate_id"]]
    assert seed and scores[result.best_candidate["candidate_id"]] > max(scores[c] for c in seed)


@pytest.mark.parametrize("mode,policy", [("async_pipelined", "full"), ("flash_evolve", "full"),
                                         ("flash_evolve", "guarded")])
def test_a_pipelined_run_finds_a_better_prompt_and_drains_its_lanes(toy_env, mode, policy):
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=f"{mode}-{policy}", max_generations=2,
                              extra=pipeline_table(mode, policy))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_improved(result)
    cursor = final_cursor(result.manifest_path)
    assert cursor["phase"] == "completed"
    assert_lanes_drained(cursor)
    assert cursor["metadata"]["pipeline"]["mode"] == mode
    events = (toy_env / "runs" / f"{mode}-{policy}" / "events.jsonl").read_text()
    assert '"rollout.chunk.started"' in events
    assert '"rollout.chunk.finished"' in events


def test_flash_evolve_with_speculative_release_completes(toy_env):
    extra = "speculative_completion = { enabled = true, alpha = 0.25 }"
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="speculative", max_generations=2,
                              extra=pipeline_table("flash_evolve", "full", extra))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_improved(result)
    assert_lanes_drained(final_cursor(result.manifest_path))


def stale_work_script(directory):
    """The toy proposer script with one more rule: the generation-1 proposer,
    started while the first proposal's full-train evaluation still runs,
    proposes the concise prompt. Its evaluation then finishes after the pool
    has grown, so it is stale work."""
    toy = json.loads((TOY / "proposer_script.json").read_text(encoding="utf-8"))
    concise = next(rule for rule in toy["rules"] if rule["when_contains"])
    later = {"when_file": "state/proposer_metadata.json", "when_contains": '"generation": 1',
             "step": concise["step"]}
    script = {"rules": [later] + [rule for rule in toy["rules"] if not rule["when_contains"]]}
    path = directory / "stale_work_script.json"
    path.write_text(json.dumps(script), encoding="utf-8")
    return path


@pytest.mark.parametrize("verdict", ["accept", "discard", "patch"])
def test_flash_evolve_has_stale_work_reviewed_by_the_agent_reviewer(toy_env, verdict):
    proposer = agent_proposer(["--proposer-script", str(stale_work_script(toy_env)),
                               "--review-verdict", verdict])
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, run_id=f"reviewed-{verdict}",
                              max_generations=3, proposer=proposer,
                              gepa_extra="rollout_chunk_size = 1",
                              extra=pipeline_table("flash_evolve", "reflective"))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_improved(result)
    cursor = final_cursor(result.manifest_path)
    assert cursor["phase"] == "completed"
    assert_lanes_drained(cursor)
    reviews = cursor["pipeline_state"]["staleness_reviews"]
    assert reviews
    for review in reviews:
        assert review["verdict"] == verdict
        assert review["reason"] == f"fake reviewer: {verdict}"
        assert review["stale_gap"] >= 1
        written = json.loads((toy_env / "runs" / f"reviewed-{verdict}" / "staleness_reviews"
                              / review["reviewer_workspace"].rsplit("/", 1)[1] / "review"
                              / "verdict.json").read_text())
        assert written["verdict"] == verdict
    events = (toy_env / "runs" / f"reviewed-{verdict}" / "events.jsonl").read_text()
    kind = {"accept": "reviewed", "discard": "discarded", "patch": "patched"}[verdict]
    assert f'"pipeline.stale_item.{kind}"' in events
    # A stale evaluation set aside still ran its rollouts, and the budget was
    # charged for them.
    _, reserved, twice, committed = rollout_facts(result.manifest_path)
    assert (reserved, twice) == (0, [])
    assert cursor["rollout_count"] == committed
    if verdict == "patch":
        assert_patched_candidates_stored(result.manifest_path, events)


def stored_candidates(manifest_path):
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        rows = database.execute("SELECT candidate_id, source, status FROM candidates").fetchall()
    finally:
        database.close()
    return {candidate_id: (source, status) for candidate_id, source, status in rows}


def assert_patched_candidates_stored(manifest_path, events):
    """The patched candidate comes from the reviewer and was measured against
    its parent (the current best, never a parent on those rows before); the
    stale candidates it replaces are set aside."""
    patches = [json.loads(line)["fields"] for line in events.splitlines()
               if '"pipeline.stale_item.patched"' in line]
    candidates = stored_candidates(manifest_path)
    for patch in patches:
        source, status = candidates[patch["patched_candidate_id"]]
        assert source == "reflective_staleness_patch"
        assert status not in ("registered", "patched_stale")
        assert patch["stale_candidate_ids"]
        for stale in patch["stale_candidate_ids"]:
            assert candidates[stale][1] == "patched_stale"
    assert patches


def assert_resumes_after_kills(tmp_path, total_events, config_in, expected, expected_rollouts,
                               also=lambda kill_at, manifest_path: None):
    """Runs the configuration `config_in(run_dir)` killed after a few numbers of
    events, then killed again a little later, then to its end; each resumed run
    must agree with the uninterrupted one (winner, held-out scores, rollouts),
    leave no reservation open, commit nothing twice and drain its lanes, and
    pass `also(kill_at, manifest_path)`."""
    for kill_at in [5, 25, total_events // 2, total_events - 10]:
        run_dir = tmp_path / f"killed-{kill_at}"
        run_dir.mkdir()
        config = config_in(run_dir)
        env = run_environment(run_dir)
        assert run_child(config, env, kill_after_events=kill_at) is None
        run_child(config, env, kill_after_events=event_count(
            run_dir / "runs" / "resume" / "events.jsonl") + 7)
        manifest_path = run_child(config, env)
        manifest, reserved, twice, rollouts = rollout_facts(manifest_path)
        assert winner(manifest) == winner(expected), kill_at
        assert heldout_scores(manifest) == heldout_scores(expected), kill_at
        assert reserved == 0, kill_at
        assert twice == [], kill_at
        assert rollouts == expected_rollouts, kill_at
        assert_lanes_drained(final_cursor(manifest_path))
        also(kill_at, manifest_path)


def test_a_pipelined_run_killed_at_several_ticks_resumes_to_the_same_result(tmp_path):
    table = pipeline_table("async_pipelined")
    with task_container(tmp_path) as container_url, chat_endpoint() as chat_url:
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = run_child(write_config(reference_dir, container_url=container_url,
                                           chat_url=chat_url, run_id="resume", extra=table),
                              run_environment(reference_dir))
        expected, _, _, expected_rollouts = rollout_facts(reference)
        total_events = event_count(reference_dir / "runs" / "resume" / "events.jsonl")
        assert total_events > 60

        assert_resumes_after_kills(
            tmp_path, total_events, lambda run_dir: write_config(
                run_dir, container_url=container_url, chat_url=chat_url, run_id="resume",
                extra=table), expected, expected_rollouts)


def run_events(run_dir):
    lines = (run_dir / "events.jsonl").read_text(encoding="utf-8").splitlines()
    return [json.loads(line) for line in lines]


def of_type(events, kind):
    return [event["fields"] for event in events if event["type"] == kind]


def workspace_count(manifest_path, sql):
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        return database.execute(sql).fetchone()[0]
    finally:
        database.close()


def distinct_proposals_script(directory, count):
    """One new step-by-step prompt per proposer call, in call order, so that
    no generation's proposal is a duplicate of another's."""
    toy = json.loads((TOY / "proposer_script.json").read_text(encoding="utf-8"))
    template = next(rule for rule in toy["rules"] if not rule["when_contains"])["step"]
    steps = []
    for number in range(count):
        step = json.loads(json.dumps(template))
        step["content"]["proposals"][0]["proposed_payload"]["system_prompt"] = (
            f"You are a careful assistant. Think step by step (variant {number}).")
        steps.append(step)
    path = directory / "distinct_proposals_script.json"
    path.write_text(json.dumps({"steps": steps, "rules": toy["rules"]}), encoding="utf-8")
    return path


def test_flash_evolve_takes_every_proposal_of_a_proposer_answering_during_a_full_train(toy_env):
    # Chunks of one row keep each full-train evaluation on the lanes for six
    # chunks, so the next generation's proposer answers while it still runs,
    # and its proposal waits for the parent's reference on its own rows.
    generations = 3
    script = distinct_proposals_script(toy_env, generations)
    with task_container(toy_env) as container_url, chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="every-proposal", max_generations=generations,
                              gepa_extra="rollout_chunk_size = 1",
                              extra=pipeline_table("flash_evolve"))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_lanes_drained(final_cursor(result.manifest_path))
    events = run_events(toy_env / "runs" / "every-proposal")
    registered = [fields for fields in of_type(events, "candidate.registered")
                  if fields["source"] != "seed"]
    proposer_jobs = workspace_count(
        result.manifest_path, "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer'")
    assert len(registered) == proposer_jobs
    assert [fields["generation"] for fields in registered] == list(range(generations))
    # Registered is not enough: each proposal is also evaluated.
    judged = {fields["candidate_id"] for fields in of_type(events, "candidate.minibatch_evaluated")}
    assert judged == {fields["candidate_id"] for fields in registered}


def proposal_step(prompts):
    """One answer of the chat proposer: a manifest proposing `prompts`."""
    return {"content": {
        "schema_version": "gepa_workspace_proposal_v3",
        "critique": "The prompt can do better.",
        "evidence": {"reviewed_files": ["state/proposer_metadata.json"],
                     "candidate_comparison": "Working shown scores higher.",
                     "failure_patterns": ["answers without working"],
                     "winning_patterns": ["explicit reasoning"],
                     "example_ids_used": ["train-0"]},
        "rationale": "Variations.",
        "proposals": [{"proposal_type": "parent_variation", "parent_candidate_ids": [],
                       "rationale": "A variation.", "proposed_payload": {"system_prompt": prompt}}
                      for prompt in prompts]}}


STEP_BY_STEP = "You are a careful assistant. Think step by step before you answer."
CONCISE = "You are a careful assistant. Give a concise answer."
STEP_BY_STEP_CONCISE = ("You are a careful assistant. Think step by step, then give a concise "
                        "final answer.")
BRIEF = "You are a careful assistant. Answer briefly."


def two_proposal_script(directory, *, in_call_order=False):
    """A proposer answering every call with two proposals of different
    rewards. By rule (the same answer for the same parent, whoever asks): for
    the seed a step-by-step and a concise prompt, for a step-by-step parent a
    concise step-by-step prompt and that parent's own. In call order: the
    seed's two for the first call and two new ones for the second, so no
    proposal is a duplicate of a candidate still in flight."""
    rules = [{"when_contains": "Think step by step",
              "step": proposal_step([STEP_BY_STEP_CONCISE, STEP_BY_STEP])},
             {"when_contains": "", "step": proposal_step([STEP_BY_STEP, CONCISE])}]
    steps = []
    if in_call_order:
        steps = [proposal_step([STEP_BY_STEP, CONCISE]),
                 proposal_step([STEP_BY_STEP_CONCISE, BRIEF])]
    path = directory / "two_proposal_script.json"
    path.write_text(json.dumps({"steps": steps, "rules": rules}), encoding="utf-8")
    return path


# Minibatches that tile the train rows, so a parent is measured once on each
# row: a parent measured again on rows it already has is answered from the
# request cache, not charged, and would make the two counts differ.
TILED_MINIBATCHES = 'rollout_chunk_size = 1\nbatch_sampler = { name = "ordered_epoch" }'


def stored_records(manifest_path):
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        rows = database.execute("SELECT record_json FROM candidates").fetchall()
    finally:
        database.close()
    return [json.loads(row[0]) for row in rows]


def assert_every_rollout_counted_once(manifest_path, events):
    """The run's rollout count is what the budget was charged, every
    candidate holds each of its minibatch and full-train frames once, and no
    candidate is judged twice at a stage."""
    _, reserved, twice, committed = rollout_facts(manifest_path)
    assert reserved == 0
    assert twice == []
    assert final_cursor(manifest_path)["rollout_count"] == committed
    for record in stored_records(manifest_path):
        frames = [(frame["evaluation_stage"], frame["example_id"])
                  for frame in record["sensor_frames"]
                  if frame["evaluation_stage"] in ("candidate_minibatch", "candidate_full_train",
                                                   "parent_minibatch_reference")]
        assert len(frames) == len(set(frames)), record["candidate_id"]
    for kind in ["candidate.minibatch_evaluated", "candidate.full_train_evaluated"]:
        judged = [fields["candidate_id"] for fields in of_type(events, kind)]
        assert len(judged) == len(set(judged)), kind


def test_a_speculative_release_folds_and_judges_each_candidate_once(toy_env):
    extra = "speculative_completion = { enabled = true, alpha = 0.25 }"
    script = two_proposal_script(toy_env, in_call_order=True)
    with task_container(toy_env) as container_url, chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id="released", max_generations=2, proposals_per_generation=2,
                              gepa_extra=TILED_MINIBATCHES,
                              extra=pipeline_table("flash_evolve", "full", extra))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_improved(result)
    assert_lanes_drained(final_cursor(result.manifest_path))
    events = run_events(toy_env / "runs" / "released")
    assert of_type(events, "pipeline.speculative_release.enqueued")
    assert_every_rollout_counted_once(result.manifest_path, events)


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_a_parent_is_measured_once_on_each_minibatch_row(toy_env, mode):
    # Sampled minibatches overlap, so a later proposal's parent reference
    # meets rows the parent was measured on before; chunks of one row make
    # the earlier measure's job the very one a second measure would plan.
    script = two_proposal_script(toy_env)
    with task_container(toy_env) as container_url, chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=f"overlap-{mode}", max_generations=3,
                              proposals_per_generation=2, gepa_extra="rollout_chunk_size = 1",
                              extra=pipeline_table(mode))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert_lanes_drained(final_cursor(result.manifest_path))
    events = run_events(toy_env / "runs" / f"overlap-{mode}")
    assert len(of_type(events, "parent_minibatch_reference.completed")) >= 2
    assert_every_rollout_counted_once(result.manifest_path, events)


@pytest.mark.parametrize("variant", ["speculative", "reflective"])
def test_a_flash_evolve_run_killed_at_several_ticks_resumes_to_the_same_result(tmp_path,
                                                                               variant):
    if variant == "speculative":
        extra = pipeline_table("flash_evolve", "full",
                               "speculative_completion = { enabled = true, alpha = 0.25 }")
    else:
        extra = pipeline_table("flash_evolve", "reflective")

    def config_in(directory, container_url, chat_url):
        if variant == "speculative":
            return write_config(directory, container_url=container_url, chat_url=chat_url,
                                run_id="resume", max_generations=2, proposals_per_generation=2,
                                gepa_extra="rollout_chunk_size = 1", extra=extra)
        proposer = agent_proposer(["--proposer-script", str(stale_work_script(directory)),
                                   "--review-verdict", "accept"])
        return write_config(directory, container_url=container_url, run_id="resume",
                            max_generations=3, proposer=proposer,
                            gepa_extra="rollout_chunk_size = 1", extra=extra)

    script = two_proposal_script(tmp_path)
    with task_container(tmp_path) as container_url, chat_endpoint(script) as chat_url:
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = run_child(config_in(reference_dir, container_url, chat_url),
                              run_environment(reference_dir))
        expected, _, _, expected_rollouts = rollout_facts(reference)
        reference_events = run_events(reference_dir / "runs" / "resume")
        if variant == "speculative":
            assert of_type(reference_events, "pipeline.speculative_release.enqueued")
        else:
            assert final_cursor(reference)["pipeline_state"]["staleness_reviews"]
        total_events = len(reference_events)
        assert total_events > 60

        def no_job_left(kill_at, manifest_path):
            assert workspace_count(
                manifest_path, "SELECT COUNT(*) FROM optimizer_jobs WHERE status IN "
                "('pending', 'leased', 'running', 'retry_scheduled')") == 0, kill_at

        assert_resumes_after_kills(
            tmp_path, total_events, lambda run_dir: config_in(run_dir, container_url, chat_url),
            expected, expected_rollouts, also=no_job_left)
