"""Runs whose budgets run out: a proposal paid for at the train budget's end
is evaluated or deferred, never left registered; the proposer is not called
without room for a minibatch; and a run either is refused before it spends
anything or completes with its held-out evaluation, whatever its limit
(rollouts, tokens, cost or time). A run whose own stop rule holds ends its
search there in every mode."""

import json
import sqlite3

import pytest

import _quarn_radizarari as q
from gepa_toy import TOY, chat_endpoint, run_environment, task_container, toy_scenario, write_config

TRAIN = ["train-0", "train-1"]
HELDOUT = ["heldout-0", "heldout-1", "heldout-2"]


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def small_scenario():
    """The toy task cut to two train rows; the seed scores 0.1, a
    step-by-step prompt 0.3."""
    scenario = toy_scenario()
    tasks = scenario["state"]["tasks"]
    tasks["train"] = [row for row in tasks["train"] if row["task_id"] in TRAIN]
    scenario["state"]["taskset"]["splits"]["train"]["size"] = len(TRAIN)
    rollout = scenario["state"]["rollout"]
    rollout["default_reward"] = 0.1
    rollout["keyword_rewards"] = {"step by step": 0.2}
    return scenario


def write_small_config(directory, container_url, chat_url, run_id, gepa, pipeline=None):
    """Two pareto rows, a one-row minibatch and the [gepa] keys given; every
    other setting at its default."""
    pipeline_table = f'\n[gepa.pipeline]\nmode = "{pipeline}"\n' if pipeline else ""
    return write_config(directory, container_url=container_url, chat_url=chat_url,
                        run_id=run_id, train=TRAIN, heldout=HELDOUT,
                        gepa={"minibatch_size": 1, **gepa}, extra=pipeline_table)


def run_facts(run_dir):
    """The candidates' final statuses, the ids the deferral events name, the
    proposer jobs, and the run's events."""
    database = sqlite3.connect(str(run_dir / "workspace.sqlite"))
    try:
        statuses = dict(database.execute(
            "SELECT candidate_id, status FROM candidates ORDER BY rowid"))
        proposer_jobs = database.execute(
            "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'proposer'").fetchone()[0]
    finally:
        database.close()
    events = [json.loads(line) for line in (run_dir / "events.jsonl").read_text().splitlines()]
    deferred = [event["fields"]["candidate_id"] for event in events
                if event["type"] == "candidate.deferred"]
    return statuses, deferred, proposer_jobs, events


def execute_unless_refused(toy_env, config, run_id, refusal):
    """The run's result; or, when `refusal` is given, None once the run is
    refused with that text before anything of it is stored."""
    if refusal is None:
        return q.GepaRun.from_toml(str(config)).execute()
    with pytest.raises(q.ConfigError) as refused:
        q.GepaRun.from_toml(str(config)).execute()
    assert refusal in str(refused.value)
    assert not (toy_env / "runs" / run_id / "workspace.sqlite").exists()
    return None


@pytest.mark.parametrize("mode", [None, "async_pipelined"])
@pytest.mark.parametrize("train_rollouts,proposals", [(3, 0), (4, 0), (6, 1)])
def test_no_proposer_call_without_room_for_a_minibatch_and_no_candidate_left_registered(
        toy_env, mode, train_rollouts, proposals):
    run_id = f"tight-{mode or 'serial'}-{train_rollouts}"
    with task_container(toy_env, small_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_small_config(toy_env, container_url, chat_url, run_id,
                                    {"max_train_rollouts": train_rollouts}, pipeline=mode)
        q.GepaRun.from_toml(str(config)).execute()
    statuses, deferred, proposer_jobs, events = run_facts(toy_env / "runs" / run_id)
    assert "registered" not in statuses.values(), statuses
    # The seed, registered first, takes two of the train rollouts. A proposal
    # takes two to be measured on its minibatch (its row and its parent's
    # reference row) and two more for the full-train evaluation its
    # acceptance needs: with three or four left over the seed's two, nothing
    # is proposed (four once paid for a proposal the budget then deferred);
    # with six the proposal is made and measured in full, never deferred.
    assert proposer_jobs == proposals
    assert len(statuses) == 1 + proposals, statuses
    proposed = {candidate_id: status for candidate_id, status in list(statuses.items())[1:]}
    assert all(status != "deferred_budget" for status in proposed.values()), statuses
    assert not deferred, (deferred, statuses)
    assert [event["type"] for event in events if event["type"] == "heldout.completed"]


# Three held-out rows: the final held-out evaluation measures the best
# candidate and the seed, six rollouts. Each budget is refused before the run
# spends anything, with the budget named, or the run completes measuring both.
BUDGETS = [
    ("allowance-below-2x", {"max_train_rollouts": 20, "max_heldout_rollouts": 5},
     "gepa.max_heldout_rollouts = 5 cannot hold the final held-out evaluation: the final "
     "held-out evaluation needs 6 rollouts (2 candidates on 3 held-out rows)"),
    ("allowance-at-2x", {"max_train_rollouts": 20, "max_heldout_rollouts": 6}, None),
    ("only-total", {"max_total_rollouts": 12, "max_generations": 10}, None),
    ("only-total-too-small", {"max_total_rollouts": 7},
     "gepa.max_total_rollouts = 7 cannot hold the seed's full-train evaluation and the final "
     "held-out evaluation"),
]


@pytest.mark.parametrize("run_id,gepa,refusal", BUDGETS, ids=[case[0] for case in BUDGETS])
def test_a_budget_is_refused_up_front_or_completes_with_its_heldout_evaluation(
        toy_env, run_id, gepa, refusal):
    with task_container(toy_env, small_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_small_config(toy_env, container_url, chat_url, run_id, gepa)
        result = execute_unless_refused(toy_env, config, run_id, refusal)
        if result is None:
            return
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    measured = {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}
    # The search found the better prompt, and both it and the seed were measured.
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]
    assert len(measured) == 2, measured
    assert measured[result.best_candidate["candidate_id"]] > min(measured.values())


# Two pareto rows, measured for the seed from the train allowance before
# anything else: an allowance one short of them is refused at load, naming
# the key and the least value; exactly them measures the seed, proposes
# nothing (no room for a minibatch) and completes with the seed measured.
TRAIN_SPLITS = [
    ("train-short-by-one", {"max_train_rollouts": 1, "max_heldout_rollouts": 6},
     "gepa.max_train_rollouts = 1 cannot hold the seed's full-train evaluation: the seed needs 2 "
     "rollouts (2 pareto rows); set gepa.max_train_rollouts to at least 2"),
    ("train-exactly-the-seed", {"max_train_rollouts": 2, "max_heldout_rollouts": 6}, None),
    ("heldout-alone-total-short-by-one", {"max_heldout_rollouts": 6, "max_total_rollouts": 1},
     "gepa.max_total_rollouts = 1 (the train allowance while gepa.max_train_rollouts is unset) "
     "cannot hold the seed's full-train evaluation: the seed needs 2 rollouts (2 pareto rows); "
     "set gepa.max_total_rollouts to at least 2"),
    ("heldout-alone-total-exactly-the-seed", {"max_heldout_rollouts": 6, "max_total_rollouts": 2},
     None),
    # The total alone: the seed's two rows and the six held-out rollouts.
    ("total-short-by-one", {"max_total_rollouts": 7},
     "gepa.max_total_rollouts = 7 cannot hold the seed's full-train evaluation and the final "
     "held-out evaluation"),
    ("total-exactly-the-seed-and-the-heldout", {"max_total_rollouts": 8}, None),
]


@pytest.mark.parametrize("run_id,gepa,refusal", TRAIN_SPLITS, ids=[case[0] for case in TRAIN_SPLITS])
def test_a_train_allowance_short_of_the_seed_is_refused_at_load(toy_env, run_id, gepa, refusal):
    with task_container(toy_env, small_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_small_config(toy_env, container_url, chat_url, run_id, gepa)
        result = execute_unless_refused(toy_env, config, run_id, refusal)
        if result is None:
            return
    statuses, _, proposer_jobs, events = run_facts(toy_env / "runs" / run_id)
    assert proposer_jobs == 0, statuses
    assert list(statuses.values()) and result.best_candidate["candidate_id"] in statuses
    assert [event for event in events if event["type"] == "heldout.completed"]


def one_row_scenario():
    """The small task cut to its first train row."""
    scenario = small_scenario()
    tasks = scenario["state"]["tasks"]
    tasks["train"] = tasks["train"][:1]
    scenario["state"]["taskset"]["splits"]["train"]["size"] = 1
    return scenario


# One train row and three held-out rows: the loop keeps six rollouts for the
# final held-out evaluation, and the seed takes one of what is left. A
# proposal takes two rollouts to be measured (its row and its parent's
# reference row) and one more, its full-train row, to be accepted: 9 leave
# the loop two, so no proposal could be accepted and the proposer is not
# asked; 10 leave three, room for one proposal in every mode, even where
# proposals overlap the evaluation of the one before.
ONE_ROW_BUDGETS = [(9, 0), (10, 1)]


@pytest.mark.parametrize("mode", [None, "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("total,proposals", ONE_ROW_BUDGETS)
def test_no_proposer_call_a_budget_could_not_accept(toy_env, mode, total, proposals):
    run_id = f"one-row-{total}-{mode or 'serial'}"
    with task_container(toy_env, one_row_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN[:1], heldout=HELDOUT,
                              gepa={"minibatch_size": 1, "max_generations": 6,
                                    "max_total_rollouts": total},
                              extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n' if mode else "")
        result = q.GepaRun.from_toml(str(config)).execute()
    statuses, deferred, proposer_jobs, events = run_facts(toy_env / "runs" / run_id)
    assert proposer_jobs == proposals, statuses
    assert "deferred_budget" not in statuses.values() and not deferred, statuses
    assert [event for event in events if event["type"] == "heldout.completed"]
    if proposals:
        assert "step by step" in result.best_candidate["payload"]["system_prompt"]


# The seed scores 0.1, the step-by-step prompt the proposer writes first 0.3:
# a threshold of 0.05 is met before any proposal, one of 0.25 by the first.
# The search ends there in every mode, with the proposer jobs already paid
# and none after (flash_evolve holds one candidate in flight, so that its
# second proposal waits for the first candidate's score).
THRESHOLDS = [(0.05, 0), (0.25, 1)]


@pytest.mark.parametrize("mode", [None, "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("threshold,proposals", THRESHOLDS)
def test_a_score_threshold_ends_the_search_where_it_is_met(toy_env, mode, threshold, proposals):
    run_id = f"threshold-{proposals}-{mode or 'serial'}"
    pipeline = f'\n[gepa.pipeline]\nmode = "{mode}"\nmax_in_flight_candidates = 1\n' if mode else ""
    with task_container(toy_env, small_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN, heldout=HELDOUT,
                              gepa={"minibatch_size": 1, "max_generations": 12,
                                    "max_total_rollouts": 200,
                                    "score_threshold_value": threshold},
                              extra=pipeline)
        result = q.GepaRun.from_toml(str(config)).execute()
    statuses, _, proposer_jobs, events = run_facts(toy_env / "runs" / run_id)
    assert proposer_jobs == proposals, statuses
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    assert manifest["stopped_by"]["kind"] == "score_threshold", manifest["stopped_by"]
    assert [event for event in events if event["type"] == "heldout.completed"]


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


def priced_scenario():
    """The small scenario with each rollout reporting 20 tokens and a cost of
    one cent."""
    scenario = small_scenario()
    scenario["state"]["rollout"]["extra_fields"]["usage"] = {"prompt_tokens": 12, "completion_tokens": 8,
                                        "total_tokens": 20, "cost_usd": 0.01}
    return scenario


def ended_at_limit(result, kind):
    """The run's stopped_by and held-out scores, once it is seen to have
    ended at the `kind` limit with its best candidate measured."""
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    measured = {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}
    assert result.best_candidate["candidate_id"] in measured, measured
    assert manifest["stopped_by"]["kind"] == STOPPED_BY[kind], manifest["stopped_by"]
    return manifest["stopped_by"], measured


@pytest.mark.parametrize("mode", ["serial", "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("kind,case,limit,calls,refusal", LIMITS,
                         ids=[f"{kind}-{case}" for kind, case, *_ in LIMITS])
def test_a_limit_is_refused_up_front_or_completes_with_its_heldout_evaluation(
        toy_env, mode, kind, case, limit, calls, refusal):
    run_id = f"{kind}-{case}-{mode}"
    gepa = {"minibatch_size": 1, "max_generations": 10, LIMIT_KEYS[kind]: limit,
            **ESTIMATES[kind]}
    extra = f'\n[gepa.pipeline]\nmode = "{mode}"\n' if mode != "serial" else ""
    with task_container(toy_env, priced_scenario()) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN, heldout=HELDOUT, gepa=gepa,
                              extra=extra)
        config.write_text(config.read_text().replace(
            'model = "gpt-4.1"\n', 'model = "gpt-4.1"\ntimeout_seconds = 30\n', 1))
        result = execute_unless_refused(toy_env, config, run_id, refusal)
        if result is None:
            return
    run_dir = toy_env / "runs" / run_id
    _, measured = ended_at_limit(result, kind)
    assert run_facts(run_dir)[2] in calls
    if 0 not in calls:
        # The proposal found the better prompt, and both it and the seed
        # were measured on the held-out rows.
        assert "step by step" in result.best_candidate["payload"]["system_prompt"]
        assert len(measured) == 2, measured


def toy_script_reporting(usage):
    """The toy proposer script with every answer reporting `usage`."""
    script = json.loads((TOY / "proposer_script.json").read_text(encoding="utf-8"))
    for rule in script.get("rules", []):
        rule["step"]["usage"] = usage
    for step in script.get("steps", []):
        step["usage"] = usage
    return script


PROPOSER_USAGE = {"prompt_tokens": 1200, "completion_tokens": 300, "total_tokens": 1500}

# Calls that report more than their estimate. A proposer call estimated at
# 500 tokens (or 0.2 USD) reports 1,500 (0.6 USD); a rollout estimated at 2
# tokens (a fifth of a cent) reports 20 (one cent). Each limit lets the first
# proposer call start with room for its candidate and the final held-out
# evaluation at the estimates, and the overrun takes the search into the
# room kept for the held-out evaluation, which is measured there all the
# same. (kind, overrun by, limit, estimates, proposer usage.)
OVERRUNS = [
    ("tokens", "proposer", 1000,
     {"rollout_estimated_total_tokens": 20, "proposer_estimated_total_tokens": 500},
     PROPOSER_USAGE),
    ("tokens", "rollout", 1562,
     {"rollout_estimated_total_tokens": 2, "proposer_estimated_total_tokens": 1500},
     PROPOSER_USAGE),
    ("cost", "proposer", 0.4,
     {"rollout_estimated_cost_usd": 0.01, "proposer_estimated_cost_usd": 0.2},
     {**PROPOSER_USAGE, "cost_usd": 0.6}),
    ("cost", "rollout", 0.545,
     {"rollout_estimated_cost_usd": 0.002, "proposer_estimated_cost_usd": 0.5},
     PROPOSER_USAGE),
]


@pytest.mark.parametrize("mode", ["serial", "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("kind,overrun,limit,estimates,usage", OVERRUNS,
                         ids=[f"{kind}-{overrun}" for kind, overrun, *_ in OVERRUNS])
def test_a_call_reporting_more_than_its_estimate_ends_the_run_with_its_heldout_evaluation(
        toy_env, mode, kind, overrun, limit, estimates, usage):
    run_id = f"overrun-{kind}-{overrun}-{mode}"
    gepa = {"minibatch_size": 1, "max_generations": 10, LIMIT_KEYS[kind]: limit, **estimates}
    extra = f'\n[gepa.pipeline]\nmode = "{mode}"\n' if mode != "serial" else ""
    script = toy_env / "proposer_script.json"
    script.write_text(json.dumps(toy_script_reporting(usage)))
    with task_container(toy_env, priced_scenario()) as container_url, \
            chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN, heldout=HELDOUT, gepa=gepa,
                              extra=extra)
        result = q.GepaRun.from_toml(str(config)).execute()
    run_dir = toy_env / "runs" / run_id
    stopped_by, _ = ended_at_limit(result, kind)
    assert stopped_by.get("passed_by_overrun") is True, stopped_by
    statuses, _, proposer_jobs, _ = run_facts(run_dir)
    assert proposer_jobs == 1, statuses
    assert "registered" not in statuses.values(), statuses
    # The proposer's answer was paid, and what it reported is charged.
    database = sqlite3.connect(str(run_dir / "workspace.sqlite"))
    try:
        charged = database.execute(
            "SELECT c.total_tokens, c.cost_usd FROM budget_commits c JOIN runtime_effects e "
            "ON e.runtime_effect_id = c.runtime_effect_id WHERE e.lane = 'proposer'").fetchall()
    finally:
        database.close()
    assert [tokens for tokens, _ in charged] == [1500], charged
    if kind == "cost" and overrun == "proposer":
        assert charged[0][1] == pytest.approx(0.6), charged


@pytest.mark.parametrize("mode", ["serial", "async_pipelined", "flash_evolve"])
def test_a_spend_that_meets_the_cost_limit_exactly_is_no_overrun(toy_env, mode):
    # The seed's two train rows, the proposal's minibatch and full-train rows
    # (two each) and the six held-out rollouts at one cent, and the proposer
    # call at half a dollar: 0.62 USD, the limit to the cent, summed in
    # binary fractions to a hair above it. Without the request cache: an
    # answer read back from it (the proposal's full train reading its
    # minibatch row) would cost nothing, and the spend fall short of the
    # limit that the reservations at the estimates reach.
    # The ledger sums the commits in the order of their effects' ids, which
    # hash the run id: under this one the sum is 0.6200000000000001 in
    # every mode.
    run_id = "x"
    gepa = {"minibatch_size": 1, "max_generations": 10, "max_cost_usd": 0.62,
            **ESTIMATES["cost"]}
    extra = f'\n[gepa.pipeline]\nmode = "{mode}"\n' if mode != "serial" else ""
    extra += '\n[cache]\nmode = "off"\n'
    script = toy_env / "proposer_script.json"
    script.write_text(json.dumps(toy_script_reporting({**PROPOSER_USAGE, "cost_usd": 0.5})))
    with task_container(toy_env, priced_scenario()) as container_url, \
            chat_endpoint(script) as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              run_id=run_id, train=TRAIN, heldout=HELDOUT, gepa=gepa,
                              extra=extra)
        result = q.GepaRun.from_toml(str(config)).execute()
    stopped_by, measured = ended_at_limit(result, "cost")
    assert len(measured) == 2, measured
    database = sqlite3.connect(str(toy_env / "runs" / run_id / "workspace.sqlite"))
    try:
        spent = database.execute("SELECT SUM(cost_usd) FROM budget_commits").fetchone()[0]
    finally:
        database.close()
    assert spent == pytest.approx(0.62), spent
    assert "passed_by_overrun" not in stopped_by, stopped_by
