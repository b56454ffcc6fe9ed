"""What the ordinary incidents of a shared service do to the runs in it, end
to end against a `gepa_serve` child: a task container that goes away for a
while (or for good) in the middle of a run, a restart without the
proposer's key, a stop during a long proposer call."""

import contextlib
import datetime
import json
import os
import re
import signal
import subprocess
import urllib.request

import pytest

from service_harness import (Service, agent_run_request, fake_codex_dir, http, run_record,
                             run_status, started, stoppable_container, submit, wait_for,
                             wait_terminal)

# A window of two seconds with a first wait of one: the run is tried again
# (each try of the container takes its client's own tries, under 2 s) and
# failed once the window is over.
SHORT_OUTAGE = {"outage_window_seconds": 2, "outage_first_wait_seconds": 1}


def the_result(run):
    """What two runs of the same request must agree on."""
    return {"status": run["status"], "outcome": {key: value for key, value in run["outcome"].items()
                                                  if key != "best"},
            "heldout_score": (run["outcome"].get("best") or {}).get("heldout_score"),
            "totals": run["totals"], "candidate_count": run["candidate_count"]}


def stop_after_rollouts(container, count):
    """Stops the container once it has answered `count` rollouts."""
    wait_for(lambda: len(container.requests("POST", "/rollout")) >= count, timeout=120,
             what=f"{count} rollouts")
    container.stop()


def deferrals(service):
    return service.log().count("unreachable (try ")


def moment(text):
    """An RFC 3339 time of the service's."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def claims(service, run_id):
    """How often the service has claimed the run (the whole log, not its tail)."""
    return service.log_path.read_text(errors="replace").count(f"run {run_id}: queued -> leased")


def wait_out_the_outage(service, run_id, since, timeout=180):
    """Follows the run until it ends, failing at once should its wait ever
    start over (a `since` other than the first one's); the claims made meanwhile."""
    claimed_before = claims(service, run_id)

    def ended():
        run = run_record(service, run_id)
        if run["waiting_for"] and run["waiting_for"]["since"] != since:
            raise AssertionError(f"the wait started over: {run['waiting_for']} after since "
                                 f"{since}")
        return run["status"] in ("succeeded", "failed", "cancelled")
    try:
        wait_for(ended, timeout=timeout, what=f"run {run_id} to end")
    except AssertionError as error:
        raise AssertionError(f"{error}\n{service.log()}") from None
    return claims(service, run_id) - claimed_before


# The service's lease and outage window: the short window, and a lease
# shorter than its window, so that the run is claimed again (by either slot)
# several times while it waits.
STAYS_AWAY = {
    "short window": (3600, SHORT_OUTAGE),
    "lease of 4 s under a window of 12 s": (4, {"outage_window_seconds": 12,
                                                "outage_first_wait_seconds": 1}),
}


@pytest.mark.parametrize("settings", sorted(STAYS_AWAY))
def test_a_container_that_stays_away_fails_the_run_as_unreachable(tmp_path, settings):
    lease_seconds, outage = STAYS_AWAY[settings]
    agent = fake_codex_dir(tmp_path)
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent, lease_seconds=lease_seconds,
                            serve_options=outage)) as service:
        run_id = submit(service, agent_run_request(container.url))["run_id"]
        stop_after_rollouts(container, 1)
        # While it waits, its record says for what, since the first failed
        # step, and when it is tried next.
        waiting = wait_for(lambda: run_record(service, run_id)["waiting_for"], timeout=60,
                           what="the run to wait for its container")
        assert waiting["reason"] == "container" and waiting["detail"] == container.url, waiting
        assert waiting["next_try_at"] is not None and waiting["since"] <= waiting["next_try_at"]
        claimed = wait_out_the_outage(service, run_id, waiting["since"])
        assert run_status(service, run_id) == "failed", service.log()
        assert run_record(service, run_id)["waiting_for"] is None
        error = run_record(service, run_id)["outcome"]["error"]
        assert error["kind"] == "container_unreachable", error
        assert container.url in error["message"], error
        # Every claim went on with the same outage: its tries never started
        # over, and the run failed counting from its first failed step.
        assert claimed >= 1, service.log()
        tried = re.search(r"could not be reached from (\S+) to (\S+) ", error["message"])
        assert tried and tried.group(1) == waiting["since"], error
        # The container was given the whole window before the run failed.
        given = moment(tried.group(2)) - moment(tried.group(1))
        assert given.total_seconds() >= outage["outage_window_seconds"], error
        # Tried again after the first wait, then failed at the window's end.
        assert deferrals(service) >= 1, service.log()
        tries = int(re.search(r"\((\d+) tries\)", error["message"]).group(1))
        assert tries >= 2, error


def slots_free_of(service, run_ids):
    """The service's slots as /workspace shows them, when none holds one of
    `run_ids` (and None while one does)."""
    status, summary = http(service, "GET", "/workspace")
    assert status == 200, summary
    slots = summary["scheduler"]["workers"]
    return None if any(slot["run_id"] in run_ids for slot in slots) else slots


def test_runs_waiting_on_a_dead_container_leave_both_slots_to_a_run_on_a_live_one(tmp_path):
    """Two runs wait on a container that went away while a third, on another
    container, runs on the same two-slot service: the waits hold no slot, so
    the third finishes while the two wait, and they go on once theirs is back."""
    agent = fake_codex_dir(tmp_path)
    # A window the two waits do not see the end of.
    outage = {"outage_window_seconds": 3600, "outage_first_wait_seconds": 1}
    with stoppable_container(tmp_path) as dead, stoppable_container(tmp_path) as live, \
            started(Service(tmp_path, agent_dir=agent, workers=2,
                            serve_options=outage)) as service:
        waiting_ids = [submit(service, agent_run_request(dead.url))["run_id"] for _ in range(2)]
        dead.stop()
        for run_id in waiting_ids:
            wait_for(lambda run_id=run_id: (run_record(service, run_id)["waiting_for"] or {})
                     .get("reason") == "container", timeout=120,
                     what=f"run {run_id} to wait for its container")
        third_id = submit(service, agent_run_request(live.url))["run_id"]
        assert wait_terminal(service, third_id, timeout=300) == "succeeded", service.log()
        for run_id in waiting_ids:
            # Queued between its tries, or held for one of them right now.
            run = run_record(service, run_id)
            assert run["status"] in ("queued", "running"), run["status"]
            assert run["waiting_for"]["reason"] == "container", run["waiting_for"]
            assert run["waiting_for"]["detail"] == dead.url, run["waiting_for"]
        # Between their tries the waiting runs hold no slot: both are free.
        slots = wait_for(lambda: slots_free_of(service, waiting_ids), timeout=120,
                         what="both slots free while two runs wait")
        assert [slot["state"] for slot in slots] == ["idle", "idle"], slots
        dead.start()
        for run_id in waiting_ids:
            assert wait_terminal(service, run_id, timeout=300) == "succeeded", service.log()


# A window long enough for an outage of a few seconds (the first wait of one
# second doubles: the run is tried again after 1, 2, 4 s).
OUTAGE = {"outage_window_seconds": 60, "outage_first_wait_seconds": 1}
# What a failing upstream reported spent before the container answered 503.
REFUSAL_USAGE = {"prompt_tokens": 1000, "completion_tokens": 500}


def control(container, route, body):
    request = urllib.request.Request(container.url + "/__control/" + route, method="POST",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def held(container):
    with urllib.request.urlopen(container.url + "/__control/held", timeout=10) as answer:
        return json.loads(answer.read())["held"]


def in_flight(container):
    with urllib.request.urlopen(container.url + "/__control/concurrency", timeout=10) as answer:
        return json.loads(answer.read())["in_flight"]


def answered(container, status=200):
    return [entry for entry in container.requests("POST", "/rollout")
            if entry.get("status") == status]


# Where a row is held at the container while it goes away: the task held, and
# how many of its rollouts pass first (the seed's train rows come before a
# candidate's minibatch, whose rows are the same tasks).
IN_BATCH = {
    "seed": ("train-1", 0),
    "minibatch": ("train-0", 1),
    "heldout": ("heldout-0", 0),
}


@pytest.mark.parametrize("away", ["stopped", "answering 503"])
@pytest.mark.parametrize("stage", sorted(IN_BATCH))
def test_a_container_stopped_mid_run_costs_the_run_a_pause_not_its_end(tmp_path, stage, away):
    """The container goes away (stopped, or answering 503 as a gateway does
    while its task restarts) while a row of the batch is held at it: the run
    waits it out and ends as the uninterrupted one, paying no row twice."""
    task, passing = IN_BATCH[stage]
    agent = fake_codex_dir(tmp_path)
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent, serve_options=OUTAGE)) as service:
        reference_id = submit(service, agent_run_request(container.url))["run_id"]
        assert wait_terminal(service, reference_id) == "succeeded"
        reference = run_record(service, reference_id)
        paid = len(answered(container))
        control(container, "hold", {"task_ids": [task], "after": passing})
        run_id = submit(service, agent_run_request(container.url))["run_id"]
        wait_for(lambda: held(container), timeout=120, what=f"a {stage} row held")
        # The rest of the batch is in; the held rows are all that is in flight.
        wait_for(lambda: in_flight(container) == len(held(container)), timeout=60,
                 what="the batch's other rows answered")
        if away == "stopped":
            paid_before = len(answered(container)) - paid
            container.stop()
        else:
            paid_before = 0
            control(container, "script", {"routes": {"POST /rollout": [
                {"status": 503, "json": {"error": "upstream restarting", "usage": REFUSAL_USAGE},
                 "sticky": True}]}, "replace": True})
            control(container, "release", {})
        waiting = wait_for(lambda: run_record(service, run_id)["waiting_for"], timeout=60,
                           what="the run to wait for its container")
        assert waiting["reason"] == "container", waiting
        wait_for(lambda: deferrals(service) >= 2, timeout=60, what="two deferred steps")
        if away == "stopped":
            container.start()
        else:
            control(container, "script", {"routes": {"POST /rollout": []}, "replace": True})
        assert wait_terminal(service, run_id) == "succeeded", service.log()
        run = run_record(service, run_id)
        assert the_result(run) == the_result(reference), service.log()
        assert run["waiting_for"] is None
        # The answers in before the outage were kept: no row was paid twice.
        assert paid_before + len(answered(container)) - (0 if away == "stopped" else paid) == paid
        if away == "answering 503":
            # Each refused try's reported usage is the run's, once.
            refused = len(answered(container, 503))
            assert refused >= 2
            extra = run["usage"]["input_tokens"] - reference["usage"]["input_tokens"]
            assert extra == refused * REFUSAL_USAGE["prompt_tokens"], (extra, refused)


def path_without_the_agent():
    """The test's PATH without the folders that hold a `codex`."""
    return os.pathsep.join(folder for folder in os.environ.get("PATH", "").split(os.pathsep)
                           if folder and not os.path.exists(os.path.join(folder, "codex")))


# What a restarted service lacks, how it is started without it, and what the
# held run's record then says it waits for.
WITHOUT = {
    "key": ({"env": {"OPENAI_API_KEY": None}}, "environment_variable", "OPENAI_API_KEY"),
    "agent": ({"agent_dir": None, "path": path_without_the_agent()}, "agent", "codex"),
}


@pytest.mark.parametrize("lacking", sorted(WITHOUT))
def test_a_restart_without_what_the_proposer_needs_keeps_the_run_queued_until_one_with_it(
        tmp_path, lacking):
    options, reason, named = WITHOUT[lacking]
    agent = fake_codex_dir(tmp_path)
    with stoppable_container(tmp_path) as container:
        with started(Service(tmp_path, agent_dir=agent)) as service:
            reference_id = submit(service, agent_run_request(container.url))["run_id"]
            assert wait_terminal(service, reference_id) == "succeeded"
            reference = run_record(service, reference_id)
            uninterrupted = len(container.requests("POST", "/rollout"))
            run_id = submit(service, agent_run_request(container.url))["run_id"]
            wait_for(lambda: len(container.requests("POST", "/rollout")) > uninterrupted,
                     timeout=120, what="the run's first rollout")
        without = Service(tmp_path, **{"agent_dir": agent, **options})
        with started(without) as service:
            wait_for(lambda: f"run {run_id} stays queued" in service.log(), timeout=60,
                     what="the run held back")
            held = run_record(service, run_id)
            assert held["status"] == "queued", service.log()
            assert held["waiting_for"]["reason"] == reason, held["waiting_for"]
            assert named in held["waiting_for"]["detail"], held["waiting_for"]
            assert held["waiting_for"]["next_try_at"] is None, held["waiting_for"]
            listed = http(service, "GET", "/runs")[1]["items"]
            assert [item["waiting_for"] for item in listed if item["run_id"] == run_id] == \
                [held["waiting_for"]]
            paid = len(container.requests("POST", "/rollout"))
        assert without.log().count(f"run {run_id} stays queued") == 1, without.log()
        assert named in without.log()
        assert len(container.requests("POST", "/rollout")) == paid
        with started(Service(tmp_path, agent_dir=agent)) as service:
            assert wait_terminal(service, run_id) == "succeeded"
            assert the_result(run_record(service, run_id)) == the_result(reference)
            assert run_record(service, run_id)["waiting_for"] is None
        # The run paid for as many rollouts as the uninterrupted one: none twice.
        assert len(container.requests("POST", "/rollout")) == 2 * uninterrupted


def test_a_stop_during_a_long_proposer_call_is_over_within_30_s_and_the_run_goes_on(tmp_path):
    turns = tmp_path / "agent_turns"
    slow_agent = fake_codex_dir(tmp_path, "--turn-marker", str(turns), "--turn-delay", "600",
                                name="slow-agent")
    with stoppable_container(tmp_path) as container:
        service = Service(tmp_path, agent_dir=slow_agent).start()
        try:
            run_id = submit(service, agent_run_request(container.url))["run_id"]
            wait_for(turns.exists, timeout=120, what="the proposer's turn to start")
            service.process.send_signal(signal.SIGTERM)
            try:
                service.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"still stopping after 30 s:\n{service.log()}") from None
        finally:
            service.stop()
            # An agent the stop failed to end, which no longer has anyone to answer.
            for pid in turns.read_text().split():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
        assert service.process.returncode == 0, service.log()
        # The turn in flight is ended, not waited for.
        assert "step(s) in flight interrupted" in service.log(), service.log()
        with started(Service(tmp_path, agent_dir=fake_codex_dir(tmp_path))) as service:
            assert wait_terminal(service, run_id) == "succeeded"
