"""Helpers for direct runs against the fakes: the toy task of examples/toy,
served by a fake task container the test starts, and the fake chat endpoint
as the proposer."""

import contextlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes"
TOY = ROOT / "examples" / "toy"
API_KEY = "toy-key"
API_KEY_ENV = "TOY_PROPOSER_API_KEY"
SEED_PROMPT = "You are a careful assistant. Answer the question."
# The fakes are standard-library programs: started without the site module,
# each skips the site-packages' start-up hooks (tens of milliseconds of CPU
# where a .pth file imports a package, and the tests start hundreds of fakes).
FAKE_PYTHON = (sys.executable, "-S")


CHILD_RUNNER = """
import json, sys
import _quarn_radizarari as q
result = q.GepaRun.from_toml(sys.argv[1]).execute()
print(json.dumps({"manifest_path": result.manifest_path}))
"""


def run_child_until(config, environment, kill_when=None, timeout=240, poll=0.005):
    """Runs `execute` on `config` in a child process. With `kill_when`, asked
    while the child runs, SIGKILLs it once that is true and returns None;
    otherwise returns the manifest path of the finished run."""
    import pytest

    # The child's error output goes to a file (a pipe could fill up and stall
    # it) and is shown when the child fails.
    errors = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen([sys.executable, "-c", CHILD_RUNNER, str(config)], env=environment,
                             stdout=subprocess.PIPE, stderr=errors, text=True)
    deadline = time.monotonic() + timeout
    while child.poll() is None and time.monotonic() < deadline:
        if kill_when is not None and kill_when():
            child.send_signal(signal.SIGKILL)
            child.wait()
            return None
        time.sleep(poll)
    if child.poll() is None:
        child.kill()
        child.wait()
        pytest.fail("the run did not end in time")
    output = child.stdout.read()
    errors.seek(0)
    assert child.returncode == 0, f"{output}\n{errors.read()[-4000:]}"
    return json.loads(output.strip().splitlines()[-1])["manifest_path"]


def feed_lines(path):
    """The lines of an event feed so far (0 before it exists)."""
    try:
        with open(path, "rb") as handle:
            return handle.read().count(b"\n")
    except FileNotFoundError:
        return 0


def toy_scenario():
    return json.loads((TOY / "scenario.json").read_text(encoding="utf-8"))


def sized_scenario(train, heldout):
    """The toy scenario with `train` train rows and `heldout` held-out rows,
    each question its own, for benches and tests that need many rows."""
    base = toy_scenario()
    state = base["state"]
    state["tasks"] = {
        "train": [{"task_id": f"train-{i}", "split": "train", "question": f"What is {i} + 1?",
                   "answer": str(i + 1)} for i in range(train)],
        "test": [{"task_id": f"heldout-{i}", "split": "test", "question": f"What is {i} * 2?",
                  "answer": str(i * 2)} for i in range(heldout)],
    }
    state["taskset"]["splits"] = {"train": {"size": train}, "test": {"size": heldout}}
    return base


def _start(argv):
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announcement = json.loads(process.stdout.readline())
    return process, announcement


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@contextlib.contextmanager
def task_container(tmp_path, scenario=None):
    """A fake task container serving `scenario` (the toy one by default); yields its URL."""
    path = tmp_path / "container_scenario.json"
    path.write_text(json.dumps(scenario if scenario is not None else toy_scenario()))
    process, announcement = _start(
        [*FAKE_PYTHON, str(FAKES / "fake_task_container.py"), "--scenario", str(path),
         "--exit-on-stdin-close"])
    try:
        yield announcement["url"]
    finally:
        _stop(process)


@contextlib.contextmanager
def chat_endpoint(script=TOY / "proposer_script.json", delay_ms=0):
    """The fake chat endpoint playing `script`, each answer held `delay_ms`;
    yields its base URL for the proposer."""
    process, announcement = _start(
        [*FAKE_PYTHON, str(FAKES / "fake_chat_endpoint.py"), "--api-key", API_KEY,
         "--script", str(script), "--delay-ms", str(delay_ms), "--exit-on-stdin-close"])
    try:
        yield announcement["url"] + "/v1"
    finally:
        _stop(process)


def toml_value(value):
    return json.dumps(value)


def agent_proposer(agent_args=(), chatgpt_home=None):
    """The [proposer] section of the coding-agent backend, run by the fake
    agent playing the toy proposer script; signed in with the API key, or
    with the ChatGPT login copied from `chatgpt_home` (which the pooled nano
    agent requires)."""
    command = [*FAKE_PYTHON, str(FAKES / "fake_app_server.py"),
               "--proposer-script", str(TOY / "proposer_script.json"), *agent_args]
    if chatgpt_home is None:
        auth = (f"api_key_env = {toml_value(API_KEY_ENV)}\n"
                'auth_mode = "api_key"')
    else:
        chatgpt_home.mkdir(parents=True, exist_ok=True)
        (chatgpt_home / "auth.json").write_text('{"tokens": {}}\n', encoding="utf-8")
        auth = ('auth_mode = "chatgpt"\ncopy_host_auth = true\n'
                f"codex_home = {toml_value(str(chatgpt_home))}\n"
                'model = "gpt-5.4-mini"')
    return f"""backend = "codex_app_server"
command = {toml_value(command)}
{auth}
sandbox_mode = "workspace-write"
approval_policy = "never"
timeout_seconds = 60
"""


def write_config(directory, *, container_url=None, container_command=None, chat_url=None,
                 run_id="toy", max_generations=2, extra="", proposer=None, gepa_extra="",
                 proposals_per_generation=1, train=None, heldout=None, gepa=None):
    """Writes a run configuration for the toy task and returns its path; the
    proposer is the chat endpoint at `chat_url` unless `proposer` gives the
    text of another [proposer] section; `gepa_extra` adds keys to [gepa].
    `train` and `heldout` replace the toy's ids (every pool takes them), and
    `gepa`, a mapping, replaces the [gepa] keys written otherwise."""
    container = [f"url = {toml_value(container_url)}"]
    if container_command:
        container.append(f"command = {toml_value(container_command)}")
    chat_proposer = f"""backend = "chat_completions"
base_url = {toml_value(chat_url or "http://127.0.0.1:9/v1")}
api_key_env = {toml_value(API_KEY_ENV)}
auth_mode = "api_key"
model = "gpt-4.1"
"""
    train = train or [f"train-{i}" for i in range(6)]
    heldout = heldout or [f"heldout-{i}" for i in range(3)]
    if gepa is None:
        gepa_keys = f"""max_generations = {max_generations}
proposals_per_generation = {proposals_per_generation}
minibatch_size = 3
max_total_rollouts = 200"""
    else:
        gepa_keys = "\n".join(f"{key} = {toml_value(value)}" for key, value in gepa.items())
    text = f"""
[run]
run_id = {toml_value(run_id)}
output_dir = {toml_value(str(directory / "runs"))}

[container]
{chr(10).join(container)}

[taskset]
train_ids = {toml_value(train)}
heldout_ids = {toml_value(heldout)}

[candidate]
target_modules = ["system_prompt"]

[policy]
provider = "openai"
model = "gpt-4.1-mini"

[proposer]
{proposer if proposer is not None else chat_proposer}
[gepa]
{gepa_keys}
{gepa_extra}

[gepa.task_pools]
pareto = {toml_value(train)}
minibatch = {toml_value(train)}
reflection = {toml_value(train)}
heldout = {toml_value(heldout)}

[disk_budget]
enabled = false
{extra}
"""
    path = directory / "optimization.toml"
    path.write_text(text, encoding="utf-8")
    return path


def run_environment(directory):
    """The environment a run needs: the proposer's key and a private GEPA home."""
    environment = dict(os.environ)
    environment[API_KEY_ENV] = API_KEY
    environment["GEPA_HOME"] = str(directory / "gepa-home")
    return environment


def winner(manifest):
    """What a resumed run must agree on with an uninterrupted one (the record
    also holds paths inside the run directory, which differ per run)."""
    best = manifest["best_candidate"]
    return {key: best[key] for key in ["candidate_id", "payload", "train_reward", "heldout_reward"]}


def workspace_facts(manifest_path, count_sql):
    """The run's manifest, its budget reservations still open, the effects
    committed more than once, and the one number `count_sql` selects."""
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        reserved = database.execute(
            "SELECT COUNT(*) FROM budget_reservations WHERE status = 'reserved'").fetchone()[0]
        twice = database.execute(
            "SELECT runtime_effect_id FROM budget_commits GROUP BY runtime_effect_id "
            "HAVING COUNT(*) > 1").fetchall()
        count = database.execute(count_sql).fetchone()[0]
    finally:
        database.close()
    return manifest, reserved, twice, count


def stored_frames(database_path):
    """The frames each candidate's stored record holds, the frames stored,
    by stage, and the rows stored for the frames beside their own: their
    jobs by stage, kind and status, and their candidates' links to them, by
    stage (a frame's rows written both by its batch and by its stage's save
    count once)."""
    database = sqlite3.connect(database_path, timeout=30)
    try:
        held = database.execute(
            "SELECT candidate_id, json_array_length(record_json, '$.sensor_frames') "
            "FROM candidates ORDER BY candidate_id").fetchall()
        stored = database.execute(
            "SELECT evaluation_stage, COUNT(*) FROM sensor_frames GROUP BY evaluation_stage "
            "ORDER BY evaluation_stage").fetchall()
        jobs = database.execute(
            "SELECT f.evaluation_stage, j.kind, j.status, COUNT(*) FROM optimizer_jobs j "
            "JOIN sensor_frames f ON f.run_id = j.run_id AND f.sensor_frame_id = "
            "j.sensor_frame_id GROUP BY 1, 2, 3 ORDER BY 1, 2, 3").fetchall()
        links = database.execute(
            "SELECT f.evaluation_stage, COUNT(*) FROM plan_links l JOIN sensor_frames f "
            "ON f.run_id = l.run_id AND f.sensor_frame_id = l.target_id "
            "WHERE l.target_type = 'sensor_frame' GROUP BY 1 ORDER BY 1").fetchall()
    finally:
        database.close()
    return held, stored, (jobs, links)


def feed_records(path):
    """The events of a feed, one JSON object a line."""
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle if line.strip()]


# What every opening of a run tells, once for each time it is opened (a
# resumed run tells these once more than an uninterrupted one), the
# progress reports of a job's execution, which a kill in the middle of it
# has told for the rows it sends again, and the adaptive concurrency's
# moves, which follow the answers' measured times.
OPENING_EVENT_TYPES = {"gepa.run.started", "events.feed.torn_line_cut",
                       "container.contract.verified", "container.task_info.loaded",
                       "container.program.loaded", "taskset.tasks.loaded",
                       "objective_set.declared"}
PROGRESS_EVENT_TYPES = {"optimizer.rollout_queue.updated", "rollout.concurrency.adjusted",
                        "runtime.throughput.warning"}


def events_told(run_dir):
    """Checks that the event feed, the optimizer feed and the stored event
    stream each number the run's events 1..N alike, and returns how often
    each (type, candidate, stage, row) event was told, bar those every
    opening of the run tells."""
    import collections

    events = feed_records(run_dir / "events.jsonl")
    optimizer = feed_records(run_dir / "events.optimizer.jsonl")
    numbered = [(event["sequence_number"], event["type"]) for event in events]
    assert [number for number, _ in numbered] == list(range(1, len(events) + 1))
    assert [(event["sequence_number"], event["type"]) for event in optimizer] == numbered
    database = sqlite3.connect(run_dir / "workspace.sqlite")
    try:
        stored = database.execute(
            "SELECT sequence_number, event_type FROM event_stream_events "
            "ORDER BY sequence_number").fetchall()
    finally:
        database.close()
    assert stored == numbered
    told = collections.Counter()
    for event in events:
        fields = event["fields"] if isinstance(event["fields"], dict) else {}
        if event["type"] in OPENING_EVENT_TYPES | PROGRESS_EVENT_TYPES or fields.get("partial"):
            continue
        if (event["type"] == "optimizer.state.transitioned"
                and fields.get("trigger") == "run_started"):
            continue
        if event["type"] == "optimizer.state.transitioned":
            told[(event["type"], fields.get("from"), fields.get("to"), fields.get("trigger"))] += 1
            continue
        row = fields.get("example_id", fields.get("task_id", fields.get("row_id")))
        told[(event["type"], fields.get("candidate_id"), fields.get("stage"), row)] += 1
    return told


def proposer_spending(manifest_path):
    """The run's manifest, and the proposer effect's budget commits and the
    proposer's usage-ledger rows as (prompt, completion, total) rows."""
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        commits = database.execute(
            "SELECT prompt_tokens, completion_tokens, total_tokens FROM budget_commits "
            "WHERE runtime_effect_id IN (SELECT runtime_effect_id FROM runtime_effects "
            "WHERE lane = 'proposer')").fetchall()
        ledger = database.execute(
            "SELECT prompt_tokens, completion_tokens, total_tokens FROM usage_ledger "
            "WHERE source_type = 'proposer_generation'").fetchall()
    finally:
        database.close()
    return manifest, commits, ledger
