"""Token, cost and time limits end a run the way the rollout budget does: a
limit too small for the seed and the final held-out evaluation is refused
before anything is spent, naming it; any other completes with its held-out
evaluation, the proposer called only while its estimate, its candidate's
minibatch and the held-out evaluation's room all fit."""

import json
import sqlite3

import pytest

import _quarn_radizarari as q
from gepa_toy import chat_endpoint, run_environment, task_container, toy_scenario, write_config

TRAIN = ["train-0", "train-1"]
HELDOUT = ["heldout-0", "heldout-1", "heldout-2"]

# What each call is estimated at, and what the fakes report it took: a rollout
# 20 tokens and one cent, a proposer call 1,500 tokens (the fake chat
# endpoint's usage) and half a dollar. The seed's two train rows and the six
# held-out rollouts (the best candidate and the seed on three rows) take 160
# tokens, 0.08 USD or 8 seconds.
ESTIMATES = {
    "tokens": {"rollout_estimated_total_tokens": 20, "proposer_estimated_total_tokens": 1500},
    "cost": {"rollout_estimated_cost_usd": 0.01, "proposer_estimated_cost_usd": 0.5},
    "time": {"rollout_estimated_wall_seconds": 1},
}
LIMIT_KEYS = {"tokens": "max_total_tokens", "cost": "max_cost_usd", "time": "max_time_seconds"}
STOPPED_BY = {"tokens": "max_total_tokens", "cost": "max_cost_usd", "time": "max_wall_seconds"}

# (kind, case, limit, proposer calls, refusal). "room": a generation and the
# held-out evaluation fit, the next proposer call would take the held-out
# evaluation's room; "nothing-more": the seed and the held-out evaluation
# fit, a proposer call does not; "too-small": not even those. A proposer
# call's time estimate is its time-out (30 s here) and time is charged as
# measured (whole seconds, at least one a call), so that 44 seconds pay for
# one call and at most six, ended by the time limit before the ten
# generations the runs allow.
LIMITS = [
    ("tokens", "room", 1800, {1}, None),
    ("tokens", "nothing-more", 1000, {0}, None),
    ("tokens", "too-small", 150, {0},
     "gepa.max_total_tokens = 150 tokens cannot hold the seed's full-train evaluation and the "
     "final held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 160 tokens"),
    ("cost", "room", 0.7, {1}, None),
    ("cost", "nothing-more", 0.3, {0}, None),
    ("cost", "too-small", 0.07, {0},
     "gepa.max_cost_usd = 0.07 USD cannot hold the seed's full-train evaluation and the final "
     "held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 0.08 USD"),
    ("time", "room", 44, set(range(1, 7)), None),
    ("time", "nothing-more", 20, {0}, None),
    ("time", "too-small", 7, {0},
     "gepa.max_time_seconds = 7 seconds cannot hold the seed's full-train evaluation and the "
     "final held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 8 seconds"),
]


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def priced_scenario():
    """The toy task cut to two train rows, each rollout reporting 20 tokens
    and a cost of one cent; the seed scores 0.1, a step-by-step prompt 0.3."""
    scenario = toy_scenario()
    tasks = scenario["state"]["tasks"]
    tasks["train"] = [row for row in tasks["train"] if row["task_id"] in TRAIN]
    scenario["state"]["taskset"]["splits"]["train"]["size"] = len(TRAIN)
    rollout = scenario["state"]["rollout"]
    rollout["default_reward"] = 0.1
    rollout["keyword_rewards"] = {"step by step": 0.2}
    rollout["extra_fields"]["usage"] = {"prompt_tokens": 12, "completion_tokens": 8,
                                        "total_tokens": 20, "cost_usd": 0.01}
    return scenario


def proposer_jobs(run_dir):
    database = sqlite3.connect(str(run_dir / "workspace.sqlite"))
    try:
        return database.execute(
            "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer'").fetchone()[0]
    finally:
        database.close()


@pytest.mark.parametrize("mode", ["serial", "async_pipelined"])
@pytest.mark.parametrize("kind,case,limit,calls,refusal", LIMITS,
                         ids=[f"{kind}-{case}" for kind, case, *_ in LIMITS])
def test_a_limit_is_refused_up_front_or_completes_with_its_heldout_evaluation(
        toy_env, mode, kind, case, limit, calls, refusal):
    run_id = f"{kind}-{case}-{mode}"
    gepa = {"minibatch_size": 1, "max_generations": 10, LIMIT_KEYS[kind]: limit,
            **ESTIMATES[kind]}
    extra = '\n[gepa.pipeline]\nmode = "async_pipelined"\n' if mode != "serial" else ""
    with task_container(toy_env, priced_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN, heldout=HELDOUT, gepa=gepa,
                              extra=extra)
        config.write_text(config.read_text().replace(
            'model = "gpt-4.1"\n', 'model = "gpt-4.1"\ntimeout_seconds = 30\n', 1))
        if refusal is not None:
            with pytest.raises(q.ConfigError) as refused:
                q.GepaRun.from_toml(str(config)).execute()
            assert refusal in str(refused.value)
            assert not (toy_env / "runs" / run_id / "workspace.sqlite").exists()
            return
        result = q.GepaRun.from_toml(str(config)).execute()
    run_dir = toy_env / "runs" / run_id
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    measured = {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}
    assert result.best_candidate["candidate_id"] in measured, measured
    assert manifest["stopped_by"]["kind"] == STOPPED_BY[kind], manifest["stopped_by"]
    assert proposer_jobs(run_dir) in calls
    if 0 not in calls:
        # The proposal found the better prompt, and both it and the seed
        # were measured on the held-out rows.
        assert "step by step" in result.best_candidate["payload"]["system_prompt"]
        assert len(measured) == 2, measured
