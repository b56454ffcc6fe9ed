"""What a model endpoint behind the proposer that fails for a while, and an
agent killed mid-turn, do to a run, end to end: a `gepa_serve` child (or a
direct run), the fake task container, the fake coding agent (`codex` on the
service's PATH) making one model call a turn to the fake chat endpoint,
whose script answers the failures."""

import contextlib
import json
import sys
import urllib.request

import pytest

import _quarn_radizarari as q
import gepa_toy
from gepa_toy import agent_proposer, proposer_spending, run_environment, write_config
from service_harness import (FAKES, Service, agent_run_request, fake_codex_dir, http, run_record,
                             started, submit, wait_terminal)

# The turns of a proposer call follow each other at once: the waits between
# them are the service's setting, not what these tests look at.
NO_TURN_WAITS = {"proposer_first_retry_wait_seconds": 0}

# The fake agent's three model calls a turn.
TURN_PROMPT_TOKENS = 60
TURN_COMPLETION_TOKENS = 21


@contextlib.contextmanager
def model_endpoint(steps=()):
    """The fake chat endpoint answering `steps` first, then 200s; yields its URL."""
    process, announcement = gepa_toy._start(
        [*gepa_toy.FAKE_PYTHON, str(FAKES / "fake_chat_endpoint.py"), "--exit-on-stdin-close"])
    url = announcement["url"]
    try:
        script = json.dumps({"steps": list(steps)}).encode()
        with urllib.request.urlopen(urllib.request.Request(
                f"{url}/__control/script", data=script, method="POST"), timeout=10):
            pass
        yield url
    finally:
        gepa_toy._stop(process)


def model_calls(url):
    with urllib.request.urlopen(f"{url}/__control/requests", timeout=10) as answer:
        return len(json.loads(answer.read()))


def proposer_usage(service, run_id):
    status, state = http(service, "GET", f"/runs/{run_id}/state")
    assert status == 200, state
    return state["usage"]


# (model endpoint's first answers, agent switches, turns that failed): each
# case is a test of its own, so that they run side by side.
OUTLIVED = {
    "one 429 without Retry-After": ([{"status": 429}], (), 1),
    "two 503s": ([{"status": 503}, {"status": 503}], (), 2),
    "agent killed mid-turn": ([], ("--die-once", "{tmp}/killed"), 1),
}


@pytest.mark.parametrize("name", list(OUTLIVED))
def test_a_rate_limit_and_a_killed_agent_are_each_outlived_and_their_turns_counted(tmp_path, name):
    steps, switches, failed_turns = OUTLIVED[name]
    switches = tuple(switch.format(tmp=tmp_path) for switch in switches)
    with gepa_toy.task_container(tmp_path) as container_url, \
            model_endpoint(steps) as model_url:
        agent = fake_codex_dir(tmp_path, "--model-url", model_url, *switches, name="agent")
        home = tmp_path / "service"
        home.mkdir()
        with started(Service(home, agent_dir=agent, serve_options=NO_TURN_WAITS)) as service:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            assert wait_terminal(service, run_id) == "succeeded", (name, service.log())
            usage = proposer_usage(service, run_id)
            calls = model_calls(model_url)
            reference_id = submit(service, agent_run_request(container_url))["run_id"]
            assert wait_terminal(service, reference_id) == "succeeded", name
            reference = proposer_usage(service, reference_id)
            # The failed turns were tried again: two good turns (one a
            # generation) besides them.
            assert calls - failed_turns == model_calls(model_url) - calls, name
            if "killed" in name:
                # The killed turn reported its calls before it died: paid,
                # and counted.
                assert usage["prompt_tokens"] == (
                    reference["prompt_tokens"] + TURN_PROMPT_TOKENS), (name, usage)
                assert usage["completion_tokens"] == (
                    reference["completion_tokens"] + TURN_COMPLETION_TOKENS), name
            else:
                assert usage["prompt_tokens"] == reference["prompt_tokens"], name


def test_a_direct_run_outlives_one_rate_limit(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    with gepa_toy.task_container(tmp_path) as container_url, \
            model_endpoint([{"status": 429}]) as model_url:
        config = write_config(tmp_path, container_url=container_url, max_generations=2,
                              proposer=agent_proposer(("--model-url", model_url)))
        result = q.GepaRun.from_toml(str(config)).execute()
        assert result.best_candidate["payload"]["system_prompt"] != gepa_toy.SEED_PROMPT
        # Two generations' turns and the one the 429 failed.
        assert model_calls(model_url) == 3
    _, commits, ledger = proposer_spending(result.manifest_path)
    assert [row[:2] for row in ledger] == [(TURN_PROMPT_TOKENS, TURN_COMPLETION_TOKENS)] * 2, ledger
    assert sorted(commits) == sorted(ledger), commits


def proposer_deferrals(service):
    return service.log().count("the proposer's model endpoint of provider openai "
                               "(model toy-proposer) unreachable (try ")


def test_an_endpoint_away_for_longer_than_a_calls_turns_is_waited_out_at_the_checkpoint(tmp_path):
    # Three turns of the first call meet 503s, so the step is held; the
    # step after the outage's first wait meets one more, then an answer.
    with gepa_toy.task_container(tmp_path) as container_url, \
            model_endpoint([{"status": 503}] * 4) as model_url:
        agent = fake_codex_dir(tmp_path, "--model-url", model_url)
        with started(Service(tmp_path, agent_dir=agent, serve_options=NO_TURN_WAITS)) as service:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            assert wait_terminal(service, run_id) == "succeeded", service.log()
            assert proposer_deferrals(service) == 1, service.log()
            assert "last answer 503" in service.log()
            run = run_record(service, run_id)
            assert run["outcome"]["result"] == "succeeded", run


def test_an_endpoint_that_stays_away_fails_the_run_as_the_proposers_at_the_windows_end(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            model_endpoint([{"status": 503}] * 100) as model_url:
        agent = fake_codex_dir(tmp_path, "--model-url", model_url)
        outage = {"outage_window_seconds": 1, "outage_first_wait_seconds": 1, **NO_TURN_WAITS}
        with started(Service(tmp_path, agent_dir=agent, serve_options=outage)) as service:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            assert wait_terminal(service, run_id) == "failed", service.log()
            error = run_record(service, run_id)["outcome"]["error"]
            assert error["kind"] == "proposer_failed", error
            assert ("the proposer's model endpoint of provider openai (model toy-proposer) "
                    "could not be reached from ") in error["message"], error
            assert "(2 tries, last answer 503)" in error["message"], error
            # Held once within the window, then run once more and failed:
            # three turns each time.
            assert proposer_deferrals(service) == 1, service.log()
            assert model_calls(model_url) == 6
