"""A rollout that fails once, the way a real task's upstream model does now
and then, costs the run nothing but the time of another try: the row is
sent again within the attempts its job allows, and the run ends with every
held-out score, as a run without the blip does."""

import json
import sqlite3
import urllib.request

import pytest

import _quarn_radizarari as q
from gepa_toy import (chat_endpoint, run_child_until, run_environment, task_container, toy_scenario,
                      write_config)

BLIP = "upstream model answered 503; invalid answer; try again"


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def run_toy(directory, mode, blips=(), pipeline="sync_serial"):
    scenario = toy_scenario()
    scenario["state"]["blips"] = list(blips)
    with task_container(directory, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(directory, container_url=container_url, chat_url=chat_url,
                              max_generations=1,
                              gepa_extra=f'rollout_submission_mode = "{mode}"',
                              extra=f'[gepa.pipeline]\nmode = "{pipeline}"\n')
        result = q.GepaRun.from_toml(str(config)).execute()
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    events = [json.loads(line) for line in open(result.event_feed_path) if line.strip()]
    return manifest, events


def heldout_scores(manifest):
    return {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}


REFERENCE = {}


def reference_scores(tmp_path_factory, mode, pipeline="sync_serial"):
    if (mode, pipeline) not in REFERENCE:
        directory = tmp_path_factory.mktemp(f"reference_{mode}_{pipeline}")
        manifest, _ = run_toy(directory, mode, pipeline=pipeline)
        REFERENCE[(mode, pipeline)] = heldout_scores(manifest)
    return REFERENCE[(mode, pipeline)]


# The seed's first row, a proposed candidate's rollout of a train row (the
# row's second rollout: the first is the seed's), and a held-out row.
ROWS = {"seed row": ("train-0", 1), "train row": ("train-0", 2),
        "held-out row": ("heldout-1", 1)}


# Every submission mode in the serial mode, and the pipelined modes, whose
# lanes run the same jobs.
CASES = [(mode, "sync_serial", row) for mode in ["async", "sync"] for row in ROWS] + [
    ("async", pipeline, row) for pipeline in ["async_pipelined", "flash_evolve"]
    for row in ["train row", "held-out row"]]


@pytest.mark.parametrize("mode,pipeline,row", CASES)
def test_one_blip_is_tried_again_and_the_run_ends_with_its_heldout_scores(
        toy_env, tmp_path_factory, monkeypatch, mode, pipeline, row):
    expected = reference_scores(tmp_path_factory, mode, pipeline)
    for name, value in run_environment(toy_env).items():
        monkeypatch.setenv(name, value)
    task_id, nth = ROWS[row]
    manifest, events = run_toy(toy_env, mode, [{"task_id": task_id, "rollout": nth,
                                                "detail": BLIP}], pipeline)
    assert heldout_scores(manifest) == expected
    # The failed try is told once, with its job and its place among the
    # job's attempts; the row then has its score, not a failed attempt.
    failed = [event for event in events
              if event["type"] == "optimizer.candidate_evaluation.attempt.failed"]
    assert len(failed) == 1, failed
    fields = failed[0]["fields"]
    assert fields["example_id"] == task_id
    assert (fields["attempt"], fields["max_attempts"], fields["retried"]) == (1, 3, True)
    assert fields["failure"]["retryable"] is True
    assert BLIP in fields["failure"]["message"]


def test_a_row_failing_every_try_at_the_end_keeps_the_result_for_the_next_execution(
        toy_env, tmp_path_factory, monkeypatch, capfd):
    # The upstream model stays down for every try of one held-out row (of
    # both candidates measured): the search has ended, its result is kept,
    # and executing the run again measures the row and completes.
    expected = reference_scores(tmp_path_factory, "async")
    for name, value in run_environment(toy_env).items():
        monkeypatch.setenv(name, value)
    scenario = toy_scenario()
    scenario["state"]["blips"] = [{"task_id": "heldout-1", "rollout": n, "detail": BLIP}
                                  for n in range(1, 7)]
    with task_container(toy_env, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1)
        with pytest.raises(q.RunFailedError, match="heldout coverage incomplete"):
            q.GepaRun.from_toml(str(config)).execute()
        capfd.readouterr()
        result = q.GepaRun.from_toml(str(config)).execute()
    assert "failed earlier with 2 held-out row(s) unscored; measuring them again" in (
        capfd.readouterr().err)
    with open(result.manifest_path, encoding="utf-8") as handle:
        assert heldout_scores(json.load(handle)) == expected


def every_heldout_row_down(tries):
    """The toy scenario with every held-out row failing its first `tries` tries."""
    scenario = toy_scenario()
    scenario["state"]["blips"] = [{"task_id": f"heldout-{row}", "rollout": n, "detail": BLIP}
                                  for row in range(3) for n in range(1, tries + 1)]
    return scenario


def test_a_heldout_job_whose_every_row_failed_is_sent_again_on_the_next_execution(
        toy_env, tmp_path_factory, monkeypatch, capfd):
    # Both candidates' every held-out row fails every try: the whole job
    # failed. The next execution sends the rows again, rather than consuming
    # the failed job once more, and completes.
    expected = reference_scores(tmp_path_factory, "async")
    for name, value in run_environment(toy_env).items():
        monkeypatch.setenv(name, value)
    with task_container(toy_env, every_heldout_row_down(6)) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1,
                              gepa_extra="rollout_failure_rate_tolerance = 0.9")
        with pytest.raises(q.RunFailedError, match="heldout coverage incomplete"):
            q.GepaRun.from_toml(str(config)).execute()
        capfd.readouterr()
        result = q.GepaRun.from_toml(str(config)).execute()
    assert "failed earlier with 6 held-out row(s) unscored; measuring them again" in (
        capfd.readouterr().err)
    with open(result.manifest_path, encoding="utf-8") as handle:
        assert heldout_scores(json.load(handle)) == expected


def test_a_run_failed_for_good_is_not_said_to_measure_its_rows_again(toy_env, capfd):
    # The held-out rows stay down and the failure rate passes its tolerance:
    # the run has failed for good, and a later execution answers so without
    # claiming to measure anything.
    with task_container(toy_env, every_heldout_row_down(6)) as container_url, \
            chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1,
                              gepa_extra="rollout_failure_rate_tolerance = 0.05")
        with pytest.raises(q.RunFailedError):
            q.GepaRun.from_toml(str(config)).execute()
        capfd.readouterr()
        with pytest.raises(q.RunFailedError, match="failed earlier"):
            q.GepaRun.from_toml(str(config)).execute()
    assert "measuring them again" not in capfd.readouterr().err


# A train row of each stage that fails for good: the seed's first full-train
# row, the proposed candidate's first minibatch row (the row's second
# rollout: the first is the seed's) and the first row of its full-train
# evaluation the minibatch did not measure. Where the row fails every try
# (three), or once with an answer no other try would change (a 400).
FAILED_ROWS = {"seed full train": ("train-0", 1, "seed_full_train"),
               "minibatch": ("train-0", 2, "candidate_minibatch"),
               "full train": ("train-3", 2, "candidate_full_train")}
FAILURES = {"every try": [{"detail": BLIP}] * 3,
            "non-retryable": [{"detail": "upstream model refused the request",
                               "http_status": 400}]}


@pytest.mark.parametrize("pipeline", ["sync_serial", "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("stage", FAILED_ROWS)
@pytest.mark.parametrize("failure", FAILURES)
def test_a_train_row_that_fails_for_good_leaves_it_out_of_the_comparisons_and_the_run_ends(
        toy_env, tmp_path_factory, monkeypatch, pipeline, stage, failure):
    # The rule: the row is closed as failed for its candidate, and every
    # comparison that candidate takes part in leaves the row out on both
    # sides, so the two are compared on the rows both were scored on. The
    # search goes on, and ends with the held-out scores of a run without the
    # failure (the row is one of six; the better prompt still wins).
    expected = reference_scores(tmp_path_factory, "async", pipeline)
    for name, value in run_environment(toy_env).items():
        monkeypatch.setenv(name, value)
    task_id, first, stage_name = FAILED_ROWS[stage]
    scenario = toy_scenario()
    scenario["state"]["blips"] = [{"task_id": task_id, "rollout": first + n, **blip}
                                  for n, blip in enumerate(FAILURES[failure])]
    with task_container(toy_env, scenario) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1, gepa_extra='rollout_submission_mode = "async"',
                              extra=f'[gepa.pipeline]\nmode = "{pipeline}"\n')
        result = q.GepaRun.from_toml(str(config)).execute()
        again = q.GepaRun.from_toml(str(config)).execute()
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    assert heldout_scores(manifest) == expected
    assert again.best_candidate == result.best_candidate
    events = [json.loads(line) for line in open(result.event_feed_path) if line.strip()]
    failed = [event["fields"] for event in events
              if event["type"] == "optimizer.candidate_evaluation.attempt.failed"]
    assert [(f["stage"], f["example_id"]) for f in failed][-1:] == [(stage_name, task_id)]
    if stage_name == "candidate_minibatch":
        judged = [event["fields"] for event in events
                  if event["type"] == "candidate.minibatch_evaluated"]
        assert task_id not in judged[0]["candidate_minibatch_task_ids"], judged
        assert judged[0]["parent_minibatch_task_ids"] == judged[0]["candidate_minibatch_task_ids"]


# What a failed try reports it spent upstream before failing, and what every
# finished rollout reports.
FAILED_TRY_USAGE = {"prompt_tokens": 800, "completion_tokens": 200, "total_tokens": 1000,
                    "cost_usd": 0.3}
ROLLOUT_USAGE = {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20,
                 "cost_usd": 0.01}
# The toy proposer's every call reports 1,500 tokens and is charged its
# estimate of five cents.
PROPOSER_TOKENS = 1500
PROPOSER_COST = 0.05

# (failed tries of the seed's first train row, submission mode, pipeline
# mode): its three tries are all the row's job allows, so three fail it for
# good.
SPEND_CASES = {
    "no failed try": (0, "async", "sync_serial"),
    "one failed try then success": (1, "async", "sync_serial"),
    "two failed tries then success": (2, "async", "sync_serial"),
    "two failed tries then success, sync": (2, "sync", "sync_serial"),
    "two failed tries then success, async_pipelined": (2, "async", "async_pipelined"),
    "two failed tries then success, flash_evolve": (2, "async", "flash_evolve"),
    "failed for good after its tries": (3, "async", "sync_serial"),
}


def spend_records(run_dir):
    """The budget commits' (tokens, cost) sums and the failed tries' usage
    ledger rows as (tokens, cost) pairs."""
    database = sqlite3.connect(str(run_dir / "workspace.sqlite"))
    try:
        committed = database.execute(
            "SELECT SUM(total_tokens), SUM(cost_usd) FROM budget_commits").fetchone()
        tries = database.execute(
            "SELECT total_tokens, cost_usd FROM usage_ledger "
            "WHERE source_type = 'failed_rollout_attempt'").fetchall()
    finally:
        database.close()
    return committed, tries


def spending_scenario(failed_tries):
    """The toy task with priced rollouts, the seed's first train row failing
    its first `failed_tries` tries, each reporting what it spent."""
    scenario = toy_scenario()
    scenario["state"]["rollout"]["extra_fields"]["usage"] = ROLLOUT_USAGE
    scenario["state"]["blips"] = [{"task_id": "train-0", "rollout": n, "detail": BLIP,
                                   "usage": FAILED_TRY_USAGE}
                                  for n in range(1, failed_tries + 1)]
    return scenario


def write_spending_config(directory, container_url, chat_url, mode="async",
                          pipeline="sync_serial"):
    gepa_extra = (f'rollout_submission_mode = "{mode}"\nmax_cost_usd = 1.0\n'
                  f"rollout_estimated_cost_usd = 0.01\n"
                  f"proposer_estimated_cost_usd = {PROPOSER_COST}")
    return write_config(directory, container_url=container_url, chat_url=chat_url,
                        max_generations=10, gepa_extra=gepa_extra,
                        extra=f'[gepa.pipeline]\nmode = "{pipeline}"\n')


def check_totals(manifest, records, failed_tries):
    """The manifest's totals and the budget commits hold every rollout, every
    proposer call and each of the `failed_tries` failed tries, once."""
    (committed_tokens, committed_cost), tries = records
    assert tries == [(1000, pytest.approx(0.3))] * failed_tries
    usage = manifest["usage"]
    expected_tokens = (PROPOSER_TOKENS * usage["proposer_calls"] + 20 * usage["rollout_calls"]
                       + 1000 * failed_tries)
    expected_cost = (PROPOSER_COST * usage["proposer_calls"] + 0.01 * usage["rollout_calls"]
                     + 0.3 * failed_tries)
    assert usage["total_tokens"] == committed_tokens == expected_tokens
    assert manifest["cost_usd"] == pytest.approx(expected_cost)
    assert committed_cost == pytest.approx(expected_cost)


@pytest.mark.parametrize("case", SPEND_CASES)
def test_what_every_failed_try_reports_spent_is_charged_once(toy_env, case):
    # A cost limit of one dollar holds ten generations of the toy run (0.86
    # USD); 0.3 USD more for each failed try takes the search to the limit.
    failed_tries, mode, pipeline = SPEND_CASES[case]
    with task_container(toy_env, spending_scenario(failed_tries)) as container_url, \
            chat_endpoint() as chat_url:
        config = write_spending_config(toy_env, container_url, chat_url, mode, pipeline)
        result = q.GepaRun.from_toml(str(config)).execute()
        run_dir = toy_env / "runs" / "toy"
        first = spend_records(run_dir)
        # A finished run executed again charges nothing more.
        again = q.GepaRun.from_toml(str(config)).execute()
        assert spend_records(run_dir) == first
        assert again.best_candidate == result.best_candidate
    with open(result.manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    check_totals(manifest, first, failed_tries)
    committed_cost = first[0][1]
    if failed_tries:
        # The limit saw the failed tries' spend, and kept to itself.
        assert manifest["stopped_by"] == {"kind": "max_cost_usd", "value": 1.0}
        assert committed_cost <= 1.0 + 1e-9
    else:
        assert manifest["stopped_by"]["kind"] == "max_generations"


def failed_tries_recorded(run_dir):
    """The failed tries that reported what they spent, as the run's completed
    jobs recorded them before it was killed (their commits charged them)."""
    path = run_dir / "workspace.sqlite"
    if not path.exists():
        return 0
    database = sqlite3.connect(str(path))
    try:
        payloads = database.execute(
            "SELECT payload_json FROM optimizer_jobs WHERE status = 'completed'").fetchall()
    except sqlite3.OperationalError:
        return 0
    finally:
        database.close()
    tries = 0
    for (payload,) in payloads:
        outcome = json.loads(payload).get("runtime_outcome") or {}
        for failure in outcome.get("failures", []) + outcome.get("retried_failures", []):
            if "spent_usage" in failure["failure"].get("details", {}):
                tries += 1
    return tries


def rollouts_sent(container_url, task_id):
    """How many times the container was sent a rollout of `task_id`."""
    request = urllib.request.Request(f"{container_url}/__control/requests")
    with urllib.request.urlopen(request, timeout=10) as answer:
        entries = json.load(answer)["requests"]
    return sum(1 for entry in entries
               if entry["method"] == "POST" and entry["path"] == "/rollout"
               and json.loads(entry["body"])["task"]["task_id"] == task_id)


def test_a_run_killed_after_its_failed_tries_charges_them_at_most_once(tmp_path):
    # Killed as the second failed try's event reaches the feed, and a few and
    # many events later: the resumed run charges exactly the tries recorded
    # before the kill and those the container failed after it, each once (a
    # try whose batch was cut short is sent again, and the container answers
    # it; the try cut with its batch was never recorded, so never charged).
    for extra_events in [0, 3, 40]:
        run_dir = tmp_path / f"killed-{extra_events}"
        run_dir.mkdir()
        feed = run_dir / "runs" / "toy" / "events.jsonl"

        def killed_now():
            try:
                lines = feed.read_text(encoding="utf-8").splitlines()
            except FileNotFoundError:
                return False
            failed = [n for n, line in enumerate(lines)
                      if '"optimizer.candidate_evaluation.attempt.failed"' in line]
            return len(failed) >= 2 and len(lines) >= failed[1] + 1 + extra_events

        env = run_environment(run_dir)
        with task_container(run_dir, spending_scenario(2)) as container_url, \
                chat_endpoint() as chat_url:
            config = write_spending_config(run_dir, container_url, chat_url)
            assert run_child_until(config, env, killed_now) is None
            recorded = failed_tries_recorded(run_dir / "runs" / "toy")
            # The container fails the row's first two tries; those it was
            # sent before the kill are spent, recorded or not.
            failed_later = max(0, 2 - rollouts_sent(container_url, "train-0"))
            manifest_path = run_child_until(config, env)
        with open(manifest_path, encoding="utf-8") as handle:
            manifest = json.load(handle)
        records = spend_records(run_dir / "runs" / "toy")
        assert len(records[1]) == recorded + failed_later, (extra_events, recorded, records)
        check_totals(manifest, records, recorded + failed_later)
