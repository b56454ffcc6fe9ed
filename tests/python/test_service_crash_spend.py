"""What a run has paid for and what its agent's turns leave on disk when the
service is killed or the run fails, end to end against a `gepa_serve` child
and the fake coding agent: the usage ledger is written as the spend is
paid, the usage a cut turn had reported is counted once, and the agent
homes (with the key in their auth.json) are gone after a restart."""

import contextlib
import os
import signal
import sqlite3

import pytest

from service_harness import (Service, agent_run_request, fake_codex_dir, http, run_dir_of, run_record, started,
                             stoppable_container, submit, wait_for, wait_terminal)

# The service's key (service_harness.Service gives every service this one).
KEY = b"toy-key"
# The two model calls the fake agent reports before it is held in its third.
CUT_TURN = {"prompt": 30, "completion": 12, "total": 42}


def ledger(run_dir):
    """The run's ledger rows as (source_type, prompt, completion, total)."""
    database = sqlite3.connect(run_dir / "workspace.sqlite", timeout=30)
    try:
        return database.execute(
            "SELECT source_type, prompt_tokens, completion_tokens, total_tokens FROM usage_ledger "
            "ORDER BY source_type, usage_ledger_id").fetchall()
    finally:
        database.close()


def rows_of(rows, source_type):
    return [row[1:] for row in rows if row[0] == source_type]


def sums(rows):
    return tuple(sum(row[i] for row in rows) for i in (1, 2))


def agent_homes(run_dir):
    return sorted(path for path in run_dir.rglob("*")
                  if path.name in (".codex_api_key_home", ".codex_home"))


def files_holding_key(run_dir):
    return sorted(path for path in run_dir.rglob("*")
                  if path.is_file() and not path.is_symlink() and KEY in path.read_bytes())


def recorded_tokens(run):
    return run["usage"]["input_tokens"], run["usage"]["output_tokens"]


def kill_while_held(service, held, run, what, submitted=None):
    """Starts `service` (and submits `submitted` to it), waits for its run's
    turn to be held with its two calls reported, and SIGKILLs the service
    and the held agent; gives the run's id and folder."""
    try:
        service.start()
        if submitted is not None:
            run_id = submit(service, submitted)["run_id"]
            run = run_id, run_dir_of(service, run_id)
        run_dir = run[1]
        wait_for(held.exists, timeout=120, what=what)
        # The turn's two reports are stored as they come.
        wait_for(lambda: rows_of(ledger(run_dir), "proposer_turn_in_flight"),
                 timeout=30, what="the held turn's reported usage in the ledger")
        assert agent_homes(run_dir), "the held turn has no agent home"
        service.kill()
    finally:
        service.stop()
        for pid in held.read_text().split() if held.exists() else []:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), signal.SIGKILL)
    return run


@pytest.mark.parametrize("cut_again", [False, True], ids=["resumed", "cut again once resumed"])
def test_a_sigkill_during_a_turn_leaves_no_key_and_the_restarted_run_counts_each_paid_call_once(
        tmp_path, cut_again):
    agent = fake_codex_dir(tmp_path)
    held = tmp_path / "held"
    holding_agent = fake_codex_dir(tmp_path, "--hold-turn", "3", "--turn-count",
                                   str(tmp_path / "turns"), "--held-marker", str(held),
                                   name="holding-agent")
    request = agent_run_request("", generations=3)
    with stoppable_container(tmp_path) as container:
        request["container_url"] = container.url
        with started(Service(tmp_path, agent_dir=agent, db_name="reference.sqlite")) as service:
            reference_id = submit(service, request)["run_id"]
            assert wait_terminal(service, reference_id) == "succeeded"
            reference = run_record(service, reference_id)
            reference_ledger = ledger(run_dir_of(service, reference_id))
        # Each of the three turns reported its three calls.
        assert len(rows_of(reference_ledger, "proposer_generation")) == 3, reference_ledger
        assert recorded_tokens(reference) == sums(reference_ledger), (reference, reference_ledger)

        run_id, run_dir = kill_while_held(Service(tmp_path, agent_dir=holding_agent), held, None,
                                          "the third turn held in its third call",
                                          submitted=request)

        # What the killed service left: the two paid turns, the rollouts
        # before the cut, and the cut turn's two reported calls.
        cut = ledger(run_dir)
        assert len(rows_of(cut, "proposer_generation")) == 2, cut
        assert rows_of(cut, "proposer_turn_in_flight") == [tuple(CUT_TURN.values())], cut
        assert rows_of(cut, "sensor_frame"), cut

        if cut_again:
            # Taken up again, the run counts the cut turn and takes it
            # again, and is killed once more while that turn is held.
            held_again = tmp_path / "held-again"
            holding_again = fake_codex_dir(tmp_path, "--hold-turn", "4", "--turn-count",
                                           str(tmp_path / "turns"), "--held-marker",
                                           str(held_again), name="holding-agent-again")
            kill_while_held(Service(tmp_path, agent_dir=holding_again), held_again,
                            (run_id, run_dir), "the turn taken again held in its third call")
            with started(Service(tmp_path, agent_dir=agent)) as service:
                # Orphaned twice, the run is failed by the start and never
                # taken up again: the homes its cut turns left (the key in
                # their auth.json) are gone by the time the service answers.
                assert agent_homes(run_dir) == []
                assert files_holding_key(run_dir) == []
                assert wait_terminal(service, run_id) == "failed"
            ended = ledger(run_dir)
            assert rows_of(ended, "proposer_turn_in_flight") == []
            assert rows_of(ended, "proposer_turn_cut") == [tuple(CUT_TURN.values())] * 2, ended
            assert len(rows_of(ended, "proposer_generation")) == 2, ended
            return

        with started(Service(tmp_path, agent_dir=agent)) as service:
            # Taken up again, from before the cut turn, under a new process.
            assert wait_terminal(service, run_id) == "succeeded"
            run = run_record(service, run_id)
        assert agent_homes(run_dir) == []
        assert files_holding_key(run_dir) == []
        ended = ledger(run_dir)
        assert rows_of(ended, "proposer_turn_in_flight") == []
        assert rows_of(ended, "proposer_turn_cut") == [tuple(CUT_TURN.values())], ended
        assert len(rows_of(ended, "proposer_generation")) == 3, ended
        # The uninterrupted run's spend and the cut turn's calls, none twice,
        # in the ledger and in the record alike.
        expected = (reference["usage"]["input_tokens"] + CUT_TURN["prompt"],
                    reference["usage"]["output_tokens"] + CUT_TURN["completion"])
        assert sums(ended) == expected, (ended, reference_ledger)
        assert recorded_tokens(run) == expected, run["usage"]


def test_a_run_failed_after_a_paid_turn_counts_the_turn_and_its_rollouts(tmp_path):
    turns = tmp_path / "agent_turns"
    agent = fake_codex_dir(tmp_path, "--turn-marker", str(turns))
    serve_options = {"outage_window_seconds": 2, "outage_first_wait_seconds": 1}
    with stoppable_container(tmp_path) as container, \
            started(Service(tmp_path, agent_dir=agent, serve_options=serve_options)) as service:
        run_id = submit(service, agent_run_request(container.url))["run_id"]
        wait_for(turns.exists, timeout=120, what="the first turn")
        # The turn ends and is paid; the rollouts of its proposal find no container.
        container.stop()
        assert wait_terminal(service, run_id) == "failed"
        run = run_record(service, run_id)
        rows = ledger(run_dir_of(service, run_id))
    assert run["outcome"]["error"]["kind"] == "container_unreachable", run["outcome"]
    assert rows_of(rows, "proposer_generation") == [(60, 21, 81)], rows
    assert len(rows_of(rows, "sensor_frame")) >= 2, rows
    assert recorded_tokens(run) == sums(rows), (run["usage"], rows)
