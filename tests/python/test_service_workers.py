"""The service's worker pool, run control and maintenance routes end to end:
`gepa_serve` in a child process, the fake task container, runs submitted and
followed over HTTP and the WebSocket. The runs that go to completion propose
through the fake coding agent, found as `codex` on the service's PATH."""

import concurrent.futures
import contextlib
import json
import sqlite3
import threading
import time
import urllib.request

import gepa_toy
from service_harness import (Service, WebSocket, agent_run_request, fake_codex_dir, http,
                             HELDOUT_IDS, TRAIN_IDS, log_entries,
                             run_request, run_status, running_service, slow_rollouts, submit,
                             wait_for, wait_terminal)


def assert_proposed_beyond_the_seed(run):
    """The run went on past the seed's evaluation: a generation of proposals
    through the agent, whose candidate joined the registry."""
    assert run["generation"] >= 1, run
    assert run["candidate_count"] >= 2, run
    assert run["totals"]["generations"] >= 1, run


def raw_status_counts(service):
    status, summary = http(service, "GET", "/workspace")
    assert status == 200, summary
    return summary["run_status"]["raw_status_counts"]


def test_manual_step_run_goes_queued_leased_running_completed(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        run = submit(service, agent_run_request(container_url, manual_step=True))
        run_id = run["run_id"]
        assert run["status"] == "queued"
        assert raw_status_counts(service) == {"queued": 1}

        status, claim = http(service, "POST", f"/runs/{run_id}/step")
        assert status == 200, claim
        assert claim == {"cursor_phase": "initializing", "events": [], "run_id": run_id,
                         "terminal": False}
        assert raw_status_counts(service) == {"leased": 1}
        status, summary = http(service, "GET", "/workspace")
        lease = summary["run_status"]["active_leases"][0]
        assert lease["request_status"] == "leased"
        assert lease["worker_id"] == "quarn-gepa-service"
        assert lease["heartbeat_state"] == "heartbeating"

        status, start = http(service, "POST", f"/runs/{run_id}/step")
        assert status == 200 and not start["terminal"], start
        assert raw_status_counts(service) == {"running": 1}

        seen = []
        answer = start
        for _ in range(400):
            status, answer = http(service, "POST", f"/runs/{run_id}/step", timeout=120)
            assert status == 200, answer
            for event in answer["events"]:
                assert set(event) == {"kind", "payload", "seq", "ts", "type"}
                assert event["type"] == "event"
            seen.extend(answer["events"])
            if answer["terminal"]:
                break
        assert answer["terminal"] and answer["cursor_phase"] == "completed", answer
        sequence = [event["seq"] for event in seen]
        assert sequence == sorted(sequence) and len(set(sequence)) == len(sequence)
        assert raw_status_counts(service) == {"completed": 1}
        assert run_status(service, run_id) == "succeeded"
        _, finished = http(service, "GET", f"/runs/{run_id}")
        assert_proposed_beyond_the_seed(finished)
        # A terminal run is answered without a tick.
        status, again = http(service, "POST", f"/runs/{run_id}/step")
        assert again == {"cursor_phase": "completed", "events": [], "run_id": run_id,
                         "terminal": True}


def test_worker_run_completes_and_streams_its_events(tmp_path):
    with gepa_toy.task_container(tmp_path, slow_rollouts(150)) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        submitted = submit(service, agent_run_request(container_url))
        run_id = submitted["run_id"]
        assert submitted["status"] == "queued"
        socket = WebSocket(service, f"/runs/{run_id}/ws")
        try:
            assert socket.status_line.startswith("HTTP/1.1 101"), socket.status_line
            socket.send({"type": "subscribe", "kinds": ["*"], "since": 0})
            frames = []
            while True:
                frame = socket.receive()
                if frame is None:
                    break
                frames.append(frame)
                if frame.get("type") == "terminal":
                    break
        finally:
            socket.close()
        kinds = [frame.get("type") for frame in frames]
        assert kinds[0] == "subscribed", frames[:3]
        assert "event" in kinds, kinds
        assert kinds[-1] == "terminal", kinds
        assert frames[-1]["run"]["status"] == "succeeded", frames[-1]
        assert_proposed_beyond_the_seed(frames[-1]["run"])
        # The worker opened the run at each of its steps; a follower saw it
        # start once.
        starts = [frame for frame in frames if frame.get("type") == "event"
                  and frame["payload"].get("message") == "GEPA run started"]
        assert len(starts) == 1, len(starts)
        assert run_status(service, run_id) == "succeeded"
        status, run = http(service, "GET", f"/runs/{run_id}")
        assert run["status"] == "succeeded"
        assert_proposed_beyond_the_seed(run)
        assert raw_status_counts(service) == {"completed": 1}


def test_run_control_follows_its_tables(tmp_path):
    with gepa_toy.task_container(tmp_path, slow_rollouts(300)) as container_url, \
            running_service(tmp_path) as service:
        # Unknown runs, bad pause bodies (refused before the lookup).
        status, answer = http(service, "POST", "/runs/nope/cancel")
        assert status == 404 and answer["error"]["code"] == "run_not_found"
        assert answer["error"]["message"] == 'no Run with id "nope"'
        status, answer = http(service, "POST", "/runs/nope/pause", raw=b'{"timeout_seconds": 0}')
        assert status == 422
        assert answer["error"]["message"] == (
            "configuration error: pause.timeout_seconds must be between 1 and 14400")

        # Stop a manual-step run that never started: it found nothing to
        # keep, so it is cancelled, saying why.
        manual = submit(service, run_request(container_url, manual_step=True))["run_id"]
        status, answer = http(service, "POST", f"/runs/{manual}/pause")
        assert status == 409 and answer["error"] == {
            "code": "invalid_transition", "detail": None,
            "message": f"run {manual} is manual_step and cannot be paused"}
        status, stopped = http(service, "POST", f"/runs/{manual}/stop", raw=b"not json")
        assert status == 202 and stopped["status"] == "cancelled", stopped
        assert stopped["outcome"] == {"reason": "stopped_before_start", "result": "cancelled"}
        # Once ended, a control changes nothing and says so.
        status, again = http(service, "POST", f"/runs/{manual}/cancel")
        assert status == 409 and again["error"] == {
            "code": "invalid_transition", "detail": None,
            "message": f"run {manual} has already ended (cancelled); cancel changes nothing"}

        # Pause, resume and cancel a worker run.
        run_id = submit(service, run_request(container_url))["run_id"]
        status, answer = http(service, "POST", f"/runs/{run_id}/step")
        assert status == 422 and answer["error"]["message"] == (
            f"configuration error: run {run_id} was not created with manual_step=true")
        wait_for(lambda: run_status(service, run_id) == "running", what="the run to start")
        status, answer = http(service, "POST", f"/runs/{run_id}/resume")
        assert status == 409 and answer["error"]["message"] == f"run {run_id} is not paused"
        status, paused = http(service, "POST", f"/runs/{run_id}/pause", {"timeout_seconds": 600})
        assert status == 202 and paused["status"] == "paused", paused
        status, resumed = http(service, "POST", f"/runs/{run_id}/resume")
        assert status == 202 and resumed["status"] == "queued", resumed
        status, cancelled = http(service, "POST", f"/runs/{run_id}/cancel")
        assert status == 202 and cancelled["status"] == "cancelled", cancelled
        # The primary slot brings the run's own workspace to its cancelled end.
        def cursor_cancelled():
            status, state = http(service, "GET", f"/runs/{run_id}/state")
            return status == 200 and "cancelled" in json.dumps(state)
        wait_for(cursor_cancelled, timeout=60, what="the cancelled run's workspace")

        # Storage routes on finished and unfinished runs.
        status, answer = http(service, "DELETE", f"/runs/{manual}")
        assert status == 204
        status, answer = http(service, "GET", f"/runs/{manual}")
        assert status == 404
        status, answer = http(service, "DELETE", "/runs/never-known")
        assert status == 204
        status, pruned = http(service, "POST", "/workspace/prune")
        assert status == 200 and pruned == {"dry_run": True, "run_ids": [run_id]}


def test_a_stopped_run_ends_with_what_it_found(tmp_path):
    # A long search stopped once it has proposed: it finishes the candidate
    # in flight, measures the held-out rows and ends succeeded with its best
    # candidate and its result files, as its own stop rule would end it.
    with gepa_toy.task_container(tmp_path, slow_rollouts(20)) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        run_id = submit(service, agent_run_request(container_url, generations=500))["run_id"]

        def proposed():
            status, run = http(service, "GET", f"/runs/{run_id}")
            return status == 200 and run["generation"] >= 1

        wait_for(proposed, timeout=120, what="the run's first proposal")
        status, stopping = http(service, "POST", f"/runs/{run_id}/stop")
        assert status == 202 and stopping["status"] == "running", stopping
        assert wait_terminal(service, run_id) == "succeeded", service.log()
        status, run = http(service, "GET", f"/runs/{run_id}")
        assert run["outcome"]["stopped_by"] == {"kind": "external_signal"}, run["outcome"]
        best = run["outcome"]["best"]
        assert best is not None and best["candidate_id"] == run["best_candidate_id"], run
        assert best["heldout_score"] is not None, run
        assert run["generation"] < 50, run
        for name in ["result_manifest.json", "frontier.json", "candidate_registry.json",
                     "score_chart.svg"]:
            status, _ = http(service, "GET", f"/runs/{run_id}/artifacts/{name}")
            assert status == 200, name
        status, manifest = http(service, "GET", f"/runs/{run_id}/artifacts/result_manifest.json")
        assert manifest["best_candidate"]["candidate_id"] == best["candidate_id"]
        assert manifest["stopped_by"] == {"kind": "external_signal"}


def test_storage_routes_act_under_the_runs_root_setting(tmp_path, monkeypatch):
    # Submission puts the run under the setting's root; the storage routes
    # must confine themselves to that same root, not the GEPA home's.
    runs_root = tmp_path / "custom-runs"
    monkeypatch.setenv("QUARN_GEPA_SERVICE_RUNS_ROOT", str(runs_root))
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path) as service:
        run_id = submit(service, run_request(container_url))["run_id"]
        assert wait_terminal(service, run_id) == "succeeded", service.log()
        run_dirs = [path for path in runs_root.iterdir() if path.is_dir()]
        assert len(run_dirs) == 1, run_dirs
        status, report = http(service, "POST", f"/runs/{run_id}/compact")
        assert status == 200 and report["run_id"] == run_id, report
        status, pruned = http(service, "POST", "/workspace/prune")
        assert status == 200 and pruned == {"dry_run": True, "run_ids": [run_id]}, pruned
        status, answer = http(service, "DELETE", f"/runs/{run_id}")
        assert status == 204, answer
        assert not run_dirs[0].exists()
        status, _ = http(service, "GET", f"/runs/{run_id}")
        assert status == 404


def test_sigkill_mid_run_is_recovered_with_the_same_winner(tmp_path):
    reference_dir = tmp_path / "reference"
    crashed_dir = tmp_path / "crashed"
    reference_dir.mkdir()
    crashed_dir.mkdir()
    agent_dir = fake_codex_dir(tmp_path)
    with gepa_toy.task_container(tmp_path, slow_rollouts(200)) as container_url:
        with running_service(reference_dir, agent_dir=agent_dir) as service:
            reference = submit(service, agent_run_request(container_url))["run_id"]
            assert wait_terminal(service, reference, timeout=180) == "succeeded", service.log()
            _, reference_run = http(service, "GET", f"/runs/{reference}")
        assert_proposed_beyond_the_seed(reference_run)

        service = Service(crashed_dir, lease_seconds=2, instance_id="first", agent_dir=agent_dir)
        service.start()
        try:
            run_id = submit(service, agent_run_request(container_url))["run_id"]
            # Killed in the middle of the search, after its first proposal.
            wait_for(lambda: http(service, "GET", f"/runs/{run_id}")[1].get("generation", 0) >= 1,
                     timeout=120, what="the run's first generation")
            time.sleep(0.3)
            service.kill()
            service.stop()
            # A replacement instance on the same database: the dead service's
            # lease runs out and a slot of the new one takes the run over from
            # its last checkpoint. (A restart under the same identity instead
            # finds the dead owner's heartbeat and fails what it held, with
            # "service_crash".)
            service = Service(crashed_dir, lease_seconds=2, port=service.port,
                              instance_id="replacement", agent_dir=agent_dir)
            service.start()
            assert wait_terminal(service, run_id, timeout=180) == "succeeded", service.log()
            _, crashed_run = http(service, "GET", f"/runs/{run_id}")
        finally:
            service.stop()
    assert crashed_run.get("best_candidate_id") == reference_run.get("best_candidate_id")
    assert crashed_run.get("best_candidate_id") is not None, crashed_run
    assert crashed_run["generation"] == reference_run["generation"]
    assert crashed_run["candidate_count"] == reference_run["candidate_count"]


def held_request(service, run_id):
    """(status, orphaned_count) of the run's request, read from the database."""
    with contextlib.closing(sqlite3.connect(service.db_path)) as db:
        return db.execute("SELECT status, orphaned_count FROM run_requests WHERE run_id = ?",
                          (run_id,)).fetchone()


def cursor_progress(service, run_id):
    """The rollouts and candidates of the run's newest cursor checkpoint."""
    with contextlib.closing(sqlite3.connect(service.db_path)) as db:
        (run_dir,) = db.execute("SELECT run_dir FROM run_requests WHERE run_id = ?",
                                (run_id,)).fetchone()
    with contextlib.closing(sqlite3.connect(f"{run_dir}/workspace.sqlite", timeout=30)) as db:
        row = db.execute("SELECT rollout_count + candidate_count FROM checkpoints WHERE "
                         "run_id = ? AND checkpoint_kind = 'gepa_cursor' "
                         "ORDER BY sequence_number DESC, created_at DESC LIMIT 1",
                         (run_id,)).fetchone()
    return row[0] if row else 0


def container_control(container_url, action, body):
    request = urllib.request.Request(f"{container_url}/__control/{action}",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30):
        pass


def held_rollouts(container_url):
    """The task ids of the rollouts the container holds unanswered now."""
    with urllib.request.urlopen(f"{container_url}/__control/held", timeout=30) as answer:
        return json.loads(answer.read())["held"]


def test_a_crashed_service_restarted_at_once_goes_on_and_a_second_crash_fails_the_run(tmp_path):
    """Killed with runs in flight and left unreaped (as under a shell that
    started it with "&"), the service is started again at once under the same
    identity: it takes over, and the runs continue from their checkpoints.
    Runs that checkpointed further before a second kill were not what brought
    it down: they go on again, to success. A run that was in flight at two
    crashes in a row with nothing gained between fails, as a crash."""
    with gepa_toy.task_container(tmp_path, slow_rollouts(100)) as container_url:
        service = Service(tmp_path)
        service.start()

        def crash_and_restart():
            nonlocal service
            service.kill(reap=False)
            # The dead owner's heartbeat is a second old at most: the new start
            # does not wait for it to go stale.
            restarted = Service(tmp_path, port=service.port)
            restarted.start()
            service.stop()
            service = restarted

        try:
            # Every rollout is held until let go: the runs move on only
            # where the test lets them.
            container_control(container_url, "hold", {"task_ids": TRAIN_IDS + HELDOUT_IDS})
            survivors = [submit(service, run_request(container_url))["run_id"]
                         for _ in range(2)]
            wait_for(lambda: all(held_request(service, run_id) == ("running", 0)
                                 for run_id in survivors) and len(held_rollouts(container_url)) >= 2,
                     what="both runs to start and reach their first rollouts")
            crash_and_restart()
            assert "go on from their last checkpoint" in service.log(), service.log()
            orphaned_at = {run_id: cursor_progress(service, run_id) for run_id in survivors}
            # The seed's rows are let go, its held-out rows kept back: each
            # run checkpoints its way on to them and stops there again.
            container_control(container_url, "release", {"task_ids": TRAIN_IDS})
            wait_for(lambda: all(cursor_progress(service, run_id) > orphaned_at[run_id]
                                 for run_id in survivors)
                     and held_rollouts(container_url).count(HELDOUT_IDS[0]) >= 2,
                     what="both runs to checkpoint on to their held-out rows")
            assert all(held_request(service, run_id) == ("running", 1) for run_id in survivors)
            crash_and_restart()
            container_control(container_url, "release", {})
            for run_id in survivors:
                assert wait_terminal(service, run_id) == "succeeded", service.log()
                _, run = http(service, "GET", f"/runs/{run_id}")
                assert run["outcome"]["result"] == "succeeded", run
                # Counted afresh at the second crash, as its first in a row.
                assert held_request(service, run_id) == ("completed", 1)

            container_control(container_url, "hold", {"task_ids": TRAIN_IDS + HELDOUT_IDS})
            doomed = submit(service, run_request(container_url))["run_id"]
            for crash in range(2):
                wait_for(lambda: held_request(service, doomed) == ("running", crash),
                         what=f"the run to run before crash {crash + 1}")
                crash_and_restart()
            _, run = http(service, "GET", f"/runs/{doomed}")
            assert run["status"] == "failed", run
            assert run["outcome"]["error"]["kind"] == "service_crash", run
            assert held_request(service, doomed) == ("failed", 2)
        finally:
            service.stop()
            container_control(container_url, "release", {})


def test_a_run_whose_container_disappears_fails_while_others_go_on(tmp_path):
    doomed_dir = tmp_path / "doomed"
    healthy_dir = tmp_path / "healthy"
    doomed_dir.mkdir()
    healthy_dir.mkdir()
    with gepa_toy.task_container(doomed_dir, slow_rollouts(300)) as doomed_url, \
            gepa_toy.task_container(healthy_dir, slow_rollouts(100)) as healthy_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path),
                            serve_options={"outage_window_seconds": 2}) as service:
        doomed = submit(service, agent_run_request(doomed_url))["run_id"]
        healthy = submit(service, agent_run_request(healthy_url))["run_id"]
        wait_for(lambda: run_status(service, doomed) == "running", what="the doomed run to start")
        http_shutdown(doomed_url)
        assert wait_terminal(service, doomed, timeout=180) == "failed"
        assert wait_terminal(service, healthy, timeout=180) == "succeeded"
        _, failed = http(service, "GET", f"/runs/{doomed}")
        assert "container" in json.dumps(failed).lower(), failed
        # Given up once it stayed out of reach for the (shortened) window.
        assert failed["outcome"]["error"]["kind"] == "container_unreachable", failed
        _, finished = http(service, "GET", f"/runs/{healthy}")
        assert_proposed_beyond_the_seed(finished)


def http_shutdown(container_url):
    request = urllib.request.Request(container_url + "/__control/shutdown", data=b"{}",
                                     method="POST")
    try:
        urllib.request.urlopen(request, timeout=5).read()
    except OSError:
        pass


def test_load_64_clients_and_10_workers(tmp_path):
    duration = 5.0
    clients = 64
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, workers=10) as service:
        admitted = []
        admitted_lock = threading.Lock()
        server_errors = []
        read_latencies = []
        stop_at = time.monotonic() + duration

        failures = []

        # Each client submits one run, in its first round: the 64 submissions
        # meet the 10 slots at once, and for the load's seconds the reads meet
        # the queue and the pool's first runs. The test's cost is its runs
        # (near a CPU-second each to the service) and its reads (some 40 ms
        # each): more of either only lengthens the drain.
        runs_per_client = 1

        def client(index):
            rounds = 0
            submitted = 0
            while time.monotonic() < stop_at:
                rounds += 1
                try:
                    if rounds % 4 == 1 and submitted < runs_per_client:
                        submitted += 1
                        status, run = http(service, "POST", "/runs", run_request(container_url),
                                           timeout=120)
                        if status >= 500:
                            server_errors.append(("POST /runs", status, run))
                        elif status in (200, 201, 202):
                            with admitted_lock:
                                admitted.append(run["run_id"])
                        continue
                    path = "/workspace" if rounds % 4 == 2 else f"/runs?limit=20"
                    started = time.monotonic()
                    status, answer = http(service, "GET", path, timeout=120)
                    read_latencies.append((time.monotonic() - started, path))
                    if status >= 500:
                        server_errors.append((path, status, answer))
                except OSError as error:
                    failures.append(repr(error))

        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            list(pool.map(client, range(clients)))
        finished_at = time.monotonic()
        outcomes = [wait_terminal(service, run_id, timeout=600) for run_id in admitted]
        elapsed = time.monotonic() - (stop_at - duration)
        read_latencies.sort()
        p99 = read_latencies[int(0.99 * (len(read_latencies) - 1))][0] if read_latencies else 0
        by_route = {}
        for seconds, path in read_latencies:
            by_route.setdefault(path.split("?")[0], []).append(seconds)
        p99_by_route = {path: round(sorted(values)[int(0.99 * (len(values) - 1))], 4)
                        for path, values in by_route.items()}
        figures = {"admitted_runs": len(admitted),
                   "runs_per_minute": round(60 * len(admitted) / elapsed, 1),
                   "reads": len(read_latencies), "p99_read_seconds": round(p99, 4),
                   "p99_by_route": p99_by_route,
                   "drain_seconds": round(time.monotonic() - finished_at, 1),
                   "outcomes": {name: outcomes.count(name) for name in set(outcomes)},
                   "server_errors": len(server_errors)}
        print("LOAD FIGURES", json.dumps(figures))
        assert not failures, failures[:3]
        assert not server_errors, server_errors[:3]
        assert len(set(admitted)) == len(admitted)
        status, summary = http(service, "GET", "/workspace")
        assert summary["runs"]["total"] == len(admitted)
        assert summary["run_status"]["counts"]["stale_leases"] == 0
        assert summary["run_status"]["counts"]["terminal"] == len(admitted)
        status, health = http(service, "GET", "/workspace/storage")
        assert status == 200 and health["summary"]["alert_count"] == 0, health
    # The database itself: whole, and every admitted run in it exactly once.
    database = sqlite3.connect(f"file:{service.db_path}?mode=ro", uri=True)
    try:
        assert database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        rows = database.execute("SELECT run_id FROM run_requests").fetchall()
    finally:
        database.close()
    assert sorted(run_id for (run_id,) in rows) == sorted(admitted)


def test_a_run_naming_only_its_generations_completes_with_its_heldout_evaluation(tmp_path):
    # The service's default split keeps two rollouts a held-out id: enough
    # for the better candidate the agent finds and the seed.
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        body = agent_run_request(container_url, generations=1)
        body["stop_conditions"] = [{"kind": "max_generations", "n": 1}]
        run_id = submit(service, body)["run_id"]
        wait_terminal(service, run_id)
        status, run = http(service, "GET", f"/runs/{run_id}")
        assert run["status"] == "succeeded", run
        assert_proposed_beyond_the_seed(run)


def test_the_service_prints_a_line_per_run_state_change(tmp_path):
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path) as service:
        run_id = submit(service, run_request(container_url))["run_id"]
        assert wait_terminal(service, run_id) == "succeeded", service.log()
        changes = [entry for entry in log_entries(service)
                   if entry[2].startswith(f"run {run_id}")]
    assert changes == [("INFO", "service", f"run {run_id}: queued -> leased"),
                       ("INFO", "service", f"run {run_id}: leased -> running"),
                       ("INFO", "service", f"run {run_id}: running -> completed"),
                       ("INFO", "service", f"run {run_id} ended: succeeded")], service.log()
