"""A stage of many batches keeps its task container busy: the rows of the
next batch are sent while the batch before them is recorded. That must ask
the container for nothing twice, keep no more rollouts in flight than the
run has rollout workers, and end, or resume after a kill, with the result of
a run that sends its rows one batch after another."""

import json
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

from gepa_toy import (events_told, stored_frames, feed_lines, feed_records, run_child_until, run_environment,
                      task_container, toy_scenario, workspace_facts, write_config)

TRAIN = [f"train-{i}" for i in range(30)]
HELDOUT = [f"heldout-{i}" for i in range(3)]
WORKERS = 3


def scenario():
    scenario = toy_scenario()
    state = scenario["state"]
    state["tasks"] = {
        "train": [{"task_id": task, "split": "train", "question": f"{i} + 1?"}
                  for i, task in enumerate(TRAIN)],
        "test": [{"task_id": task, "split": "test", "question": f"{i} * 2?"}
                 for i, task in enumerate(HELDOUT)],
    }
    state["taskset"]["splits"] = {"train": {"size": len(TRAIN)}, "test": {"size": len(HELDOUT)}}
    # Answers that take a little while, so that rows read ahead are in
    # flight when their own job starts.
    scenario["routes"] = {"POST /rollout": [{"delay_ms": 20, "action": "default",
                                             "sticky": True}]}
    return scenario


def config(directory, container_url, mode, chunk, run_id="ahead", limits=None, extra=""):
    return write_config(directory, container_url=container_url, run_id=run_id,
                        train=TRAIN, heldout=HELDOUT,
                        gepa={"max_generations": 0, "minibatch_size": 3,
                              "max_total_rollouts": 2 * (len(TRAIN) + len(HELDOUT)) + 20,
                              "rollout_chunk_size": chunk,
                              "rollout_submission_mode": "sync", **(limits or {})},
                        gepa_extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n'
                                   f"workers = {{ propose = 1, rollout = {WORKERS}, "
                                   "evaluate = 1 }\n",
                        extra=extra)


def control(container_url, route, method="GET", body=None):
    data = json.dumps(body or {}).encode() if method == "POST" else None
    request = urllib.request.Request(f"{container_url}/__control/{route}", method=method,
                                     data=data)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def asked(container_url):
    """How many times each row was sent to POST /rollout."""
    counts = {}
    for entry in control(container_url, "requests")["requests"]:
        if entry["method"] != "POST" or entry["path"] != "/rollout":
            continue
        task = json.loads(entry["body"])["task"]["task_id"]
        counts[task] = counts.get(task, 0) + 1
    return counts


def run_child(config_path, environment, kill_after_events=None):
    """Runs `execute` in a child; with `kill_after_events`, SIGKILLs it once
    its feed holds that many lines. The manifest path, or None when killed."""
    feed = config_path.parent / "runs" / "ahead" / "events.jsonl"
    kill_when = None
    if kill_after_events is not None:
        kill_when = lambda: feed_lines(feed) >= kill_after_events  # noqa: E731
    return run_child_until(config_path, environment, kill_when)


def outcome(manifest_path):
    """The best candidate, the reservations left open, the effects committed
    twice, the rollouts committed, and the frames each candidate's stored
    record holds beside the frames stored, by stage."""
    manifest, reserved, twice, rollouts = workspace_facts(
        manifest_path, "SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits")
    best = manifest["best_candidate"]
    held, stored, frame_rows = stored_frames(manifest["workspace_db_path"])
    return ({key: best[key] for key in ["candidate_id", "train_reward", "heldout_reward"]},
            reserved, twice, rollouts, held, stored, frame_rows)


def nth_of_stage(run_dir, event_type, stage):
    """Which of the feed's events of the type is the first of the stage."""
    told = 0
    for record in feed_records(run_dir / "events.jsonl"):
        if record["type"] != event_type:
            continue
        told += 1
        fields = record.get("fields", {})
        if stage in (fields.get("stage"), fields.get("active_stage")):
            return told
    raise AssertionError(f"no {event_type} of the {stage} stage in the feed")


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_rows_read_ahead_are_asked_once_within_the_workers_and_end_as_one_batch_at_a_time(
        tmp_path, mode):
    environment = run_environment(tmp_path)
    results = {}
    for chunk in [len(TRAIN), 4]:
        directory = tmp_path / f"chunk-{chunk}"
        directory.mkdir()
        with task_container(directory, scenario()) as container_url:
            manifest = run_child(config(directory, container_url, mode, chunk), environment)
            results[chunk] = outcome(manifest)
            counts = asked(container_url)
            assert counts == {task: 1 for task in TRAIN + HELDOUT}, chunk
            assert control(container_url, "concurrency")["max_in_flight"] <= WORKERS, chunk
    best, reserved, twice, rollouts, *_ = results[4]
    assert (best, reserved, twice) == (results[len(TRAIN)][0], 0, [])
    assert rollouts == len(TRAIN) + len(HELDOUT)


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_while_a_row_of_a_batch_is_held_the_rows_of_the_batches_after_it_are_sent(
        tmp_path, mode):
    """The first batch's first row is held at the container. While it is, the
    rows after the batch are sent, as far ahead as the engine sends (one
    batch and two waves of the workers: rows 8 to 21, into the second batch
    after it) and no further, and every worker is busy: the last two of those
    rows are held too. Only then is anything let go."""
    environment = run_environment(tmp_path)
    chunk = 8
    ahead = [f"train-{i}" for i in range(chunk, 2 * chunk + 2 * WORKERS)]
    held = ["train-0"] + ahead[-2:]
    seen = {}
    with task_container(tmp_path, scenario()) as container_url:
        control(container_url, "hold", "POST", {"task_ids": held})

        def release_once_all_are_held():
            if not seen and control(container_url, "held")["held"] == sorted(held):
                seen["asked"] = asked(container_url)
                control(container_url, "release", "POST")
            return False

        run_child_until(config(tmp_path, container_url, mode, chunk), environment,
                        release_once_all_are_held, timeout=60, poll=0.02)
        counts = asked(container_url)
        in_flight = control(container_url, "concurrency")["max_in_flight"]
    assert seen["asked"] == {task: 1 for task in TRAIN[:chunk] + ahead}
    assert counts == {task: 1 for task in TRAIN + HELDOUT}
    assert in_flight <= WORKERS


def rollouts_in_order(container_url):
    """The rows sent to POST /rollout, in the order the container took them up."""
    return [json.loads(entry["body"])["task"]["task_id"]
            for entry in control(container_url, "requests")["requests"]
            if entry["method"] == "POST" and entry["path"] == "/rollout"]


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined"])
def test_the_rows_read_ahead_go_out_stage_by_stage_the_train_rows_before_the_held_out_ones(
        tmp_path, mode):
    """Two of the three workers are held on the first batch's first rows, so
    the one left sends every other row one after another, in the order the
    engine hands them on: the first batch's own, then those read ahead (the
    rest of the train rows, and the first held-out rows after them, the
    window reaching past the stage's end). The held-out rows go out only
    after the last train row, whose job they would otherwise hold up."""
    environment = run_environment(tmp_path)
    chunk = 13
    window = chunk + 2 * WORKERS
    heldout_ahead = HELDOUT[:window - (len(TRAIN) - chunk)]
    held = TRAIN[:2]
    seen = {}
    with task_container(tmp_path, scenario()) as container_url:
        control(container_url, "hold", "POST", {"task_ids": held})

        def release_once_the_held_out_rows_are_sent():
            if not seen and control(container_url, "held")["held"] == sorted(held):
                order = rollouts_in_order(container_url)
                if all(task in order for task in heldout_ahead):
                    seen["order"] = order
                    control(container_url, "release", "POST")
            return False

        run_child_until(config(tmp_path, container_url, mode, chunk), environment,
                        release_once_the_held_out_rows_are_sent, timeout=60, poll=0.02)
        counts = asked(container_url)
    order = seen["order"]
    assert sorted(order[:3]) == sorted(TRAIN[:3])
    assert order[3:] == TRAIN[3:] + heldout_ahead
    assert counts == {task: 1 for task in TRAIN + HELDOUT}


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined"])
def test_a_row_sent_again_keeps_the_rows_read_ahead_for_the_next_job(tmp_path, mode):
    """The first batch's second row fails once and is sent again within its
    job, after the next batch's rows were read ahead: those are kept for the
    next job, not asked again."""
    environment = run_environment(tmp_path)
    blipped = scenario()
    blipped["state"]["blips"] = [{"task_id": "train-1", "detail": "upstream answered 503"}]
    with task_container(tmp_path, blipped) as container_url:
        run_child(config(tmp_path, container_url, mode, 4), environment)
        counts = asked(container_url)
    assert counts == {task: 2 if task == "train-1" else 1 for task in TRAIN + HELDOUT}


def types_told(directory):
    """The types of the events in the run's feed so far, in order. A line
    still being written (the text after the last line feed) is left out: cut
    after one of its nested objects it could end in a brace too."""
    feed = directory / "runs" / "ahead" / "events.jsonl"
    try:
        with open(feed, "rb") as handle:
            lines = handle.read().split(b"\n")[:-1]
    except FileNotFoundError:
        return []
    return [json.loads(line)["type"] for line in lines if line.strip()]


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_a_run_killed_while_it_reads_ahead_resumes_to_the_same_result(tmp_path, mode):
    """Killed at points along the run (a number of events in, as a chunk
    ends, as the held-out batch and the held-out stage end, and inside the
    finish, each a little before or after the step that records it commits),
    the resumed run ends with the uninterrupted run's result and frames, and
    its event feed, optimizer feed
    and stored event stream number its events 1..N alike and tell each
    event as often as the uninterrupted run's do."""
    environment = run_environment(tmp_path)
    reference_dir = tmp_path / "reference"
    reference_dir.mkdir()
    with task_container(reference_dir, scenario()) as container_url:
        expected = outcome(run_child(config(reference_dir, container_url, mode, 4), environment))
    expected_told = events_told(reference_dir / "runs" / "ahead")
    events = (reference_dir / "runs" / "ahead" / "events.jsonl").read_bytes().count(b"\n")
    # The kill comes once the feed holds the given count of events, or the
    # given type's n-th event (the step that tells it has committed; the
    # next one is on its way).
    chunk_end = ("rollout.chunk.finished" if mode != "sync_serial" else "runtime.job.completed",
                 2)
    # The held-out batch's job ends: its consumption stores the batch's
    # frames, the stage's save is still to come.
    heldout_batch_end = ("runtime.job.completed",
                         nth_of_stage(reference_dir / "runs" / "ahead", "runtime.job.completed",
                                      "heldout"))
    points = [events // 4, events // 2, chunk_end, ("optimizer.evaluation.coverage.updated", 2),
              heldout_batch_end, ("heldout.completed", 1), ("score_chart.written", 1),
              ("storage.snapshot.recorded", 1)]
    for point in points:
        name = point if isinstance(point, int) else f"{point[0]}-{point[1]}"
        directory = tmp_path / f"killed-{name}"
        directory.mkdir()
        if isinstance(point, int):
            kill_when = lambda: feed_lines(  # noqa: E731
                directory / "runs" / "ahead" / "events.jsonl") >= point
        else:
            kill_when = lambda: types_told(directory).count(point[0]) >= point[1]  # noqa: E731
        with task_container(directory, scenario()) as container_url:
            path = config(directory, container_url, mode, 4)
            assert run_child_until(path, environment, kill_when) is None, name
            # What a kill in the middle of a file's write leaves beside it.
            run_dir = directory / "runs" / "ahead"
            (run_dir / ".manifest.json.0123456789abcdef.tmp").write_text("{")
            resumed = outcome(run_child(path, environment))
            assert sorted(run_dir.glob(".*.tmp")) == [], name
            assert resumed == expected, name
            assert control(container_url, "concurrency")["max_in_flight"] <= WORKERS
        told = events_told(directory / "runs" / "ahead")
        assert {key: (expected_told[key], told[key]) for key in expected_told | told
                if expected_told[key] != told[key]} == {}, name


def test_a_service_run_takes_the_rows_one_step_read_ahead_in_the_next(tmp_path):
    """The service steps a run one step per call: the rows a step reads ahead
    are taken by the step that runs their job, not asked again."""
    from service_harness import run_request, running_service, submit, wait_terminal

    ids = [f"train-{i}" for i in range(6)]
    with task_container(tmp_path, slow_rollouts_of_toy(20)) as container_url, \
            running_service(tmp_path) as service:
        body = run_request(container_url)
        heldout = body["taskset"]["heldout_ids"]
        body["taskset"]["train_ids"] = ids
        body["task_pools"].update({"pareto": ids, "minibatch": ids, "reflection": ids})
        body["stop_conditions"] = [{"kind": "max_rollouts", "n": len(ids) + 2 * len(heldout)}]
        body.setdefault("advanced", {}).setdefault("pipeline", {}).update(
            {"rollout_chunk_size": 2})
        run = submit(service, body)
        assert wait_terminal(service, run["run_id"]) == "succeeded", service.log()
        counts = asked(container_url)
        assert {task: counts.get(task) for task in ids} == {task: 1 for task in ids}, counts


def slow_rollouts_of_toy(delay_ms):
    scenario = toy_scenario()
    scenario["routes"] = {"POST /rollout": [{"delay_ms": delay_ms, "action": "default",
                                             "sticky": True}]}
    return scenario


# Every rollout reports four cents where one is estimated: the seed's thirty
# train rows alone take 1.20 USD of a 1.10 USD limit, which the start-up
# check let through at the estimates (0.33 USD with the held-out rows).
PRICED_USAGE = {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20,
                "cost_usd": 0.04}


def priced_scenario():
    priced = scenario()
    priced["state"]["rollout"]["extra_fields"]["usage"] = PRICED_USAGE
    return priced


def books(manifest_path):
    """The cost and tokens the budget commits charge, the rollouts they
    count, and the cost and tokens the usage ledger's rollout rows hold."""
    manifest, _, _, _ = workspace_facts(manifest_path, "SELECT 1")
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        committed = database.execute(
            "SELECT COALESCE(SUM(cost_usd), 0), COALESCE(SUM(total_tokens), 0), "
            "COALESCE(SUM(rollout_count), 0) FROM budget_commits").fetchone()
        ledger = database.execute(
            "SELECT COALESCE(SUM(cost_usd), 0), COALESCE(SUM(total_tokens), 0), COUNT(*) "
            "FROM usage_ledger WHERE boundary = 'container.rollout'").fetchone()
    finally:
        database.close()
    return manifest, committed, ledger


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_an_overrun_in_the_seeds_full_train_measures_the_seed_and_charges_each_row_once(
        tmp_path, mode):
    """The seed's rows, sent ahead of their batches, report more than their
    estimates: the seed is measured on every train row in the room the start-up
    check kept for it, every row the container answered is stored and
    charged, and the run completes with its held-out evaluation."""
    environment = run_environment(tmp_path)
    limits = {"max_cost_usd": 1.1, "rollout_estimated_cost_usd": 0.01,
              "proposer_estimated_cost_usd": 0.01}
    with task_container(tmp_path, priced_scenario()) as container_url:
        manifest_path = run_child(config(tmp_path, container_url, mode, 4, limits=limits),
                                  environment)
        counts = asked(container_url)
    assert counts == {task: 1 for task in TRAIN + HELDOUT}
    manifest, (cost, tokens, rollouts), (ledger_cost, ledger_tokens, rows) = books(manifest_path)
    paid = len(TRAIN) + len(HELDOUT)
    assert rollouts == rows == paid
    assert cost == pytest.approx(0.04 * paid) and ledger_cost == pytest.approx(0.04 * paid)
    assert tokens == ledger_tokens == 20 * paid
    measured = {m["id"] for m in manifest["heldout_measurements_by_candidate"]}
    assert manifest["best_candidate"]["candidate_id"] in measured
    assert manifest["best_candidate"]["train_reward"] is not None


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_an_answer_read_back_from_the_cache_is_charged_nothing(tmp_path, mode):
    """A second run sharing the first's cache finds every row answered there:
    the container is sent nothing, and the run is charged nothing, each hit
    recorded in the usage ledger with no tokens and no cost, while each still
    counts as a rollout of the run."""
    environment = run_environment(tmp_path)
    shared = f'\n[cache]\nnamespace = "shared"\npath = "{tmp_path / "cache.sqlite"}"\n'
    paid = len(TRAIN) + len(HELDOUT)
    with task_container(tmp_path, priced_scenario()) as container_url:
        first = run_child(config(tmp_path, container_url, mode, 4, run_id="first",
                                 extra=shared), environment)
        assert asked(container_url) == {task: 1 for task in TRAIN + HELDOUT}
        second = run_child(config(tmp_path, container_url, mode, 4, run_id="second",
                                  extra=shared), environment)
        assert asked(container_url) == {task: 1 for task in TRAIN + HELDOUT}
    _, (cost, tokens, _), _ = books(first)
    assert (cost, tokens) == (pytest.approx(0.04 * paid), 20 * paid)
    manifest, (cost, tokens, rollouts), (ledger_cost, ledger_tokens, rows) = books(second)
    assert (cost, tokens, rollouts) == (0, 0, paid)
    assert (ledger_cost, ledger_tokens, rows) == (0, 0, paid)
    assert manifest["cost_usd"] == 0
    assert manifest["usage"]["total_tokens"] == 0
    assert manifest["best_candidate"]["heldout_reward"] is not None



def rollouts_cached(cache_path):
    """The rollout answers the request cache at `cache_path` holds."""
    if not cache_path.exists():
        return 0
    database = sqlite3.connect(str(cache_path))
    try:
        return database.execute(
            "SELECT COUNT(*) FROM request_response_cache "
            "WHERE namespace LIKE '%:container.rollout'").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        database.close()


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_a_rows_own_answer_read_back_from_the_cache_after_a_kill_is_charged_once(tmp_path, mode):
    """Killed while the first batch's last row is held at the container and
    its other rows' answers are in the cache, but not yet recorded: the
    resumed run reads those back from the cache as the rows' own answers,
    paid once and charged once, beside every other row."""
    environment = run_environment(tmp_path)
    chunk = 4
    cache_path = tmp_path / "runs" / "ahead" / "request_cache.sqlite"
    with task_container(tmp_path, priced_scenario()) as container_url:
        control(container_url, "hold", "POST", {"task_ids": [TRAIN[chunk - 1]]})
        path = config(tmp_path, container_url, mode, chunk)
        killed = run_child_until(
            path, environment,
            lambda: control(container_url, "held")["held"] == [TRAIN[chunk - 1]]
            and rollouts_cached(cache_path) >= chunk - 1, timeout=60, poll=0.02)
        assert killed is None
        control(container_url, "release", "POST")
        manifest_path = run_child(path, environment)
        counts = asked(container_url)
    assert {task: counts[task] for task in TRAIN[:chunk - 1]} == {
        task: 1 for task in TRAIN[:chunk - 1]}
    _, (cost, tokens, rollouts), (ledger_cost, ledger_tokens, rows) = books(manifest_path)
    measured = len(TRAIN) + len(HELDOUT)
    assert rollouts == rows == measured
    assert cost == pytest.approx(0.04 * measured) and ledger_cost == pytest.approx(0.04 * measured)
    assert tokens == ledger_tokens == 20 * measured

# (rows of a batch, held-out rows in the pool, submission mode, cache mode):
# the pool's last batch one row, the held-out rows one more than the pool.
SEED_ONLY_CASES = [(chunk, chunk + 1, submission, cache) for chunk in [1, 2]
                   for submission in ["sync", "async"] for cache in ["readwrite", "off"]]


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
@pytest.mark.parametrize("chunk,pool_size,submission,cache", SEED_ONLY_CASES,
                         ids=[f"chunk{c}-pool{p}-{s}-{m}" for c, p, s, m in SEED_ONLY_CASES])
def test_a_run_that_proposes_nothing_sends_each_row_once(tmp_path, mode, chunk, pool_size,
                                                         submission, cache):
    """The seed alone, measured on its train rows and on a held-out pool of
    all but one of the held-out rows: the pool's rows read ahead past the
    train rows' end are kept for the held-out batches after the first, and
    each row goes to the container once."""
    environment = run_environment(tmp_path)
    train = TRAIN[:4]
    heldout = [f"heldout-{i}" for i in range(pool_size + 1)]
    pool = heldout[:pool_size]
    tasks = scenario()
    tasks["state"]["tasks"]["test"] = [{"task_id": task, "split": "test",
                                        "question": f"{i} * 2?"}
                                       for i, task in enumerate(heldout)]
    tasks["state"]["taskset"]["splits"]["test"] = {"size": len(heldout)}
    with task_container(tmp_path, tasks) as container_url:
        path = write_config(tmp_path, container_url=container_url, run_id="ahead",
                            train=train, heldout=heldout,
                            gepa={"max_generations": 0, "minibatch_size": 2,
                                  "max_total_rollouts": 40, "rollout_chunk_size": chunk,
                                  "rollout_submission_mode": submission},
                            gepa_extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n'
                                       f"workers = {{ propose = 1, rollout = {WORKERS}, "
                                       "evaluate = 1 }\n",
                            extra=f'\n[cache]\nmode = "{cache}"\n')
        text = path.read_text(encoding="utf-8")
        path.write_text(text.replace(f"heldout = {json.dumps(heldout)}",
                                     f"heldout = {json.dumps(pool)}"), encoding="utf-8")
        manifest_path = run_child(path, environment)
        counts = asked(container_url)
    assert counts == {task: 1 for task in train + pool}
    manifest, _, twice, rollouts = workspace_facts(
        manifest_path, "SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits")
    assert (twice, rollouts) == ([], len(train) + len(pool))
    assert manifest["best_candidate"]["heldout_reward"] is not None


# Tells, in a file, that SIGINT reached the run: the handler raises
# KeyboardInterrupt, and the run stops at its next step boundary.
INTERRUPTED_RUNNER = """
import json, pathlib, signal, sys
import _quarn_radizarari as q
def interrupted(number, frame):
    pathlib.Path(sys.argv[2]).write_text("interrupted")
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, interrupted)
result = q.GepaRun.from_toml(sys.argv[1]).execute()
print(json.dumps({"manifest_path": result.manifest_path}))
"""


def wait_for(what, condition, bound=60):
    """Waits for `condition`, failing with `what` once `bound` seconds pass."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {bound} s for {what}")
        time.sleep(0.02)


@pytest.mark.parametrize("mode", ["sync_serial", "async_pipelined", "flash_evolve"])
def test_a_run_stopped_with_rows_sent_ahead_returns_at_once_and_its_resume_charges_once(
        tmp_path, mode):
    """The first batch's first row and two rows read ahead into the batch
    after next are held at the container, and the run is sent SIGINT. Once it
    has taken the signal, the batch's row is let go: the run stops at the end
    of that batch, cutting the rows read ahead, which are still held, and
    returns without their answers. Resumed, it sends every row read ahead
    again (those answered were kept in memory only) and charges every row
    once."""
    environment = run_environment(tmp_path)
    chunk = 8
    ahead = [f"train-{i}" for i in range(chunk, 2 * chunk + 2 * WORKERS)]
    cut = ahead[-2:]
    held = ["train-0"] + cut
    marker = tmp_path / "interrupted"
    with task_container(tmp_path, scenario()) as container_url:
        control(container_url, "hold", "POST", {"task_ids": held})
        path = config(tmp_path, container_url, mode, chunk)
        errors = tempfile.TemporaryFile(mode="w+")
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUNNER, str(path),
                                  str(marker)], env=environment, stdout=subprocess.PIPE,
                                 stderr=errors, text=True)
        try:
            wait_for("the first row and the rows read ahead held at the container",
                     lambda: control(container_url, "held")["held"] == sorted(held))
            child.send_signal(signal.SIGINT)
            wait_for("the run to take SIGINT", marker.exists)
            control(container_url, "release", "POST", {"task_ids": ["train-0"]})
            wait_for("the stopped run to return while its rows read ahead were held",
                     lambda: child.poll() is not None)
            assert control(container_url, "held")["held"] == sorted(cut)
        finally:
            control(container_url, "release", "POST")
            if child.poll() is None:
                child.kill()
            child.wait()
        errors.seek(0)
        assert child.returncode == -signal.SIGINT, errors.read()[-4000:]
        manifest_path = run_child(path, environment)
        counts = asked(container_url)
    # The rows cut are sent again; those answered ahead are sent again unless
    # a batch took them before the run stopped; every other row goes once.
    assert {task: counts[task] for task in cut} == {task: 2 for task in cut}
    assert all(counts[task] in (1, 2) for task in ahead), counts
    assert {task: n for task, n in counts.items() if task not in ahead} == {
        task: 1 for task in TRAIN + HELDOUT if task not in ahead}
    _, reserved, twice, rollouts = workspace_facts(
        manifest_path, "SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits")
    assert (reserved, twice, rollouts) == (0, [], len(TRAIN) + len(HELDOUT))
