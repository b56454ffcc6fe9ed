"""Direct runs whose proposer is the coding-agent backend, played by the fake
agent (tests/fakes/fake_app_server.py) with the toy proposer script, against
the fake task container: a run that improves its prompt, the pooled nano
agent, the example's agent sample, and a run killed during an agent turn
that resumes to the same winner."""

import base64
import contextlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import _quarn_radizarari as q
from gepa_toy import (API_KEY_ENV, FAKE_PYTHON, ROOT, SEED_PROMPT, agent_proposer,
                      proposer_spending, run_child_until, run_environment,
                      task_container,
                      winner, workspace_facts, write_config)


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    return tmp_path


def read_manifest(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def heldout_scores(manifest):
    return {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}


def test_two_generations_with_the_agent_backend_find_a_better_prompt(toy_env):
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=2,
                              proposer=agent_proposer())
        result = q.GepaRun.from_toml(str(config)).execute()
    prompt = result.best_candidate["payload"]["system_prompt"]
    assert prompt != SEED_PROMPT
    assert "step by step" in prompt
    scores = heldout_scores(read_manifest(result.manifest_path))
    best = result.best_candidate["candidate_id"]
    assert scores[best] > max(s for c, s in scores.items() if c != best)

    workspace = toy_env / "runs" / "toy" / "proposer_workspaces" / "generation_001"
    response = json.loads((workspace / ".agent_artifacts" / "opencode_response.json").read_text())
    assert response["backend"] == "codex_app_server"
    assert "manifest_validation" not in response
    # The fake agent reports three model calls per turn; their sum is the usage.
    assert response["usage"]["prompt_tokens"] == 60
    assert response["usage"]["completion_tokens"] == 21
    session = json.loads((workspace / ".agent_artifacts" / "opencode_session.json").read_text())
    assert session["sandbox_mode"] == "workspace-write"
    assert session["approval_policy"] == "never"
    assert not (workspace / ".codex_api_key_home").exists()


def test_the_nano_agent_reuses_one_session_across_generations(toy_env):
    with task_container(toy_env) as container_url:
        proposer = (agent_proposer(chatgpt_home=toy_env / "chatgpt-home")
                    + "\n[proposer.nano_codex]\nenabled = true\n")
        config = write_config(toy_env, container_url=container_url, max_generations=2,
                              proposer=proposer)
        result = q.GepaRun.from_toml(str(config)).execute()
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]
    workspaces = toy_env / "runs" / "toy" / "proposer_workspaces"
    receipts = []
    for generation in ("generation_000", "generation_001"):
        response = json.loads(
            (workspaces / generation / ".agent_artifacts" / "opencode_response.json").read_text())
        receipts.append(response["nano_codex"]["receipt"])
        assert os.path.exists(response["nano_codex"]["receipt_path"])
    assert receipts[0]["session_reused"] is False
    assert receipts[1]["session_reused"] is True
    assert receipts[0]["session_id"] == receipts[1]["session_id"]
    assert receipts[1]["event_id_start"] == receipts[0]["event_id_end"] + 1


def test_the_agent_sample_of_the_example_runs(tmp_path):
    environment = dict(os.environ)
    environment.pop("GEPA_HOME", None)
    environment["NO_COLOR"] = "1"
    completed = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "toy" / "run_example.py"), "--agent",
         str(tmp_path / "out")],
        env=environment, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr[-4000:]
    assert "step by step" in completed.stdout
    config = (tmp_path / "out" / "optimization.toml").read_text()
    assert 'backend = "codex_app_server"' in config


RUNNER = """
import json, sys
import _quarn_radizarari as q
result = q.GepaRun.from_toml(sys.argv[1]).execute()
print(json.dumps({"manifest_path": result.manifest_path}))
"""


def refused_answer_script(directory):
    """A proposer script whose manifest passes the manifest checks but holds
    a proposal that is not an object, which the runtime then refuses."""
    script = directory / "refused_script.json"
    content = {"schema_version": "gepa_workspace_proposal_v3",
               "evidence": {"candidate_comparison": "c", "failure_patterns": [],
                            "winning_patterns": [], "example_ids_used": ["train-0"]},
               "proposals": [42]}
    script.write_text(json.dumps({"steps": [{"content": content}]}))
    return script


@pytest.mark.parametrize("mode", ["no-manifest", "fail", "refused-answer"])
def test_a_failed_agent_turn_is_charged_what_it_reported(toy_env, mode):
    # The fake agent reports three model calls (60 prompt and 21 completion
    # tokens) and then writes no usable manifest, fails the turn, or writes
    # a manifest whose answer the runtime refuses.
    agent_args = (["--proposer-script", str(refused_answer_script(toy_env))]
                  if mode == "refused-answer" else ["--mode", mode])
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=agent_proposer(agent_args))
        for attempt in range(2):
            # The second call resumes the ended run; nothing is charged twice.
            with pytest.raises(q.RunFailedError) as failed:
                q.GepaRun.from_toml(str(config)).execute()
            manifest_path = str(failed.value).rsplit("[manifest: ", 1)[1].rstrip("]")
            manifest, commits, ledger = proposer_spending(manifest_path)
            assert manifest["status"] == "failed"
            assert manifest["usage"]["proposer_calls"] == 1
            rollouts = manifest["usage"]["rollout_calls"]
            assert manifest["usage"]["prompt_tokens"] - 12 * rollouts == 60
            assert commits == [(60, 21, 81)]
            assert ledger == [(60, 21, 81)]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes: it runs nothing.
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as handle:
            return handle.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def run_child(config, environment, marker=None, timeout=240):
    """Runs `execute` in a child process. With `marker`, SIGKILLs it as soon
    as an agent turn has started (the fake agent writes its pid there) and
    returns that pid; otherwise returns the manifest path."""
    if marker is None:
        return run_child_until(config, environment, timeout=timeout, poll=0.01)
    finished = run_child_until(config, environment,
                               lambda: marker.exists() and marker.read_text().strip(), timeout,
                               poll=0.01)
    return finished if finished is not None else int(marker.read_text().split()[0])


def proposer_job_facts(manifest_path):
    return workspace_facts(manifest_path,
                           "SELECT COUNT(*) FROM optimizer_jobs WHERE kind LIKE '%propos%'")


def test_a_run_killed_during_the_agent_turn_resumes_to_the_same_winner(tmp_path):
    with task_container(tmp_path) as container_url:
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = run_child(
            write_config(reference_dir, container_url=container_url, run_id="resume",
                         proposer=agent_proposer()),
            run_environment(reference_dir))
        expected, _, _, expected_jobs = proposer_job_facts(reference)

        run_dir = tmp_path / "killed"
        run_dir.mkdir()
        marker = run_dir / "turn-marker"
        config = write_config(
            run_dir, container_url=container_url, run_id="resume",
            proposer=agent_proposer(["--turn-marker", str(marker), "--turn-delay", "1"]))
        environment = run_environment(run_dir)
        agent_pid = run_child(config, environment, marker=marker)
        # The agent sees its input close when the run dies and ends its turn
        # early; nothing of it may keep running.
        deadline = time.monotonic() + 15
        while pid_alive(agent_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not pid_alive(agent_pid)

        marker.unlink()
        manifest_path = run_child(config, environment)
        manifest, reserved, twice, proposer_jobs = proposer_job_facts(manifest_path)
        assert winner(manifest) == winner(expected)
        assert heldout_scores(manifest) == heldout_scores(expected)
        assert reserved == 0
        assert twice == []
        assert proposer_jobs == expected_jobs
        for pid in {int(line) for line in marker.read_text().split()}:
            deadline = time.monotonic() + 15
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not pid_alive(pid)


def in_flight_turn_rows(run_dir):
    connection = sqlite3.connect(run_dir / "workspace.sqlite", timeout=30)
    try:
        return connection.execute(
            "SELECT prompt_tokens, completion_tokens, total_tokens FROM usage_ledger "
            "WHERE source_type = 'proposer_turn_in_flight'").fetchall()
    finally:
        connection.close()


def held_turns(held):
    return held.read_text().split() if held.exists() else []


def test_a_run_killed_in_its_agent_turn_counts_what_the_turn_reported_once_resumed(tmp_path):
    # The first turn reports two model calls (30 prompt, 12 completion
    # tokens) and is held in its third until the run is killed; so is the
    # turn the resumed run takes again, after it counted the first one's: a
    # later resume counts that one no more.
    held = tmp_path / "held"
    agent = agent_proposer(["--hold-turn", "1,2", "--turn-count", str(tmp_path / "turns"),
                            "--held-marker", str(held)])
    with task_container(tmp_path) as container_url:
        config = write_config(tmp_path, container_url=container_url, max_generations=1,
                              proposer=agent)
        environment = run_environment(tmp_path)
        run_dir = tmp_path / "runs" / "toy"
        for kill in (1, 2):
            killed = run_child_until(
                config, environment,
                lambda: len(held_turns(held)) == kill and in_flight_turn_rows(run_dir),
                timeout=120, poll=0.1)
            assert killed is None, f"the run ended before its kill {kill}"
            for pid in held_turns(held):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
            assert in_flight_turn_rows(run_dir) == [(30, 12, 42)], kill
        manifest_path = run_child(config, environment)
    manifest, commits, ledger = proposer_spending(manifest_path)
    assert in_flight_turn_rows(run_dir) == []
    _, reserved, twice, cut_rows = workspace_facts(
        manifest_path, "SELECT COUNT(*) FROM usage_ledger WHERE source_type = 'proposer_turn_cut'")
    assert (reserved, twice, cut_rows) == (0, [], 2)
    # The cut turns' two calls each, and the turn taken again whole, once each.
    assert ledger == [(60, 21, 81)]
    rollouts = manifest["usage"]["rollout_calls"]
    assert manifest["usage"]["prompt_tokens"] - 12 * rollouts == 60 + 30 + 30
    assert manifest["usage"]["completion_tokens"] - 8 * rollouts == 21 + 12 + 12


CODEX_PREFIX = pathlib.Path(os.environ.get(
    "QUARN_CODEX_PREFIX",
    pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
    / "quarn-radizarari" / "codex-0.177.3"))
NATIVE_CODEX = (CODEX_PREFIX / "node_modules" / "@openai" / "codex-linux-x64" / "vendor"
                / "x86_64-unknown-linux-musl" / "bin" / "codex")

REAL_AGENT_MANIFEST = {
    "schema_version": "gepa_workspace_proposal_v3",
    "critique": "The parent prompt gives no method.",
    "evidence": {
        "reviewed_files": ["state/proposer_metadata.json"],
        "candidate_comparison": "Answers that show their working score higher.",
        "failure_patterns": ["answers without working"],
        "winning_patterns": ["explicit reasoning"],
        "example_ids_used": ["train-0"],
    },
    "rationale": "Ask for the working.",
    "proposals": [{
        "proposal_type": "parent_variation",
        "parent_candidate_ids": [],
        "rationale": "Adds a method.",
        "proposed_payload": {
            "system_prompt": "You are a careful assistant. Think step by step."},
    }],
}


def require_real_agent():
    """Skips without the pinned agent, naming why; with QUARN_REQUIRE_REAL_AGENT
    set (CI sets it) its absence fails instead."""
    if NATIVE_CODEX.exists():
        return
    reason = (f"the pinned coding agent is not installed at {NATIVE_CODEX} "
              "(scripts/setup.sh installs it with npm)")
    if os.environ.get("QUARN_REQUIRE_REAL_AGENT", "") not in ("", "0"):
        pytest.fail(reason + " (QUARN_REQUIRE_REAL_AGENT is set)")
    pytest.skip(reason)


def run_real_agent(toy_env, before=None):
    """One generation whose proposal the real agent writes with its shell
    tool, after the shell commands `before`; returns the run's result."""
    endpoint = subprocess.Popen(
        [*FAKE_PYTHON, str(ROOT / "tests" / "fakes" / "fake_responses_endpoint.py"),
         "--file-name", "proposal/manifest.json",
         "--file-text", json.dumps(REAL_AGENT_MANIFEST),
         "--log", str(toy_env / "responses.jsonl"), *(["--before", before] if before else [])],
        stdout=subprocess.PIPE, text=True)
    try:
        port = int(endpoint.stdout.readline())
        proposer = f"""backend = "codex_app_server"
command = {json.dumps([str(NATIVE_CODEX), "app-server"])}
base_url = "http://127.0.0.1:{port}/v1"
api_key_env = "TOY_PROPOSER_API_KEY"
auth_mode = "api_key"
sandbox_mode = "workspace-write"
approval_policy = "never"
timeout_seconds = 120
"""
        with task_container(toy_env) as container_url:
            config = write_config(toy_env, container_url=container_url, max_generations=1,
                                  proposer=proposer)
            result = q.GepaRun.from_toml(str(config)).execute()
    finally:
        endpoint.terminate()
        endpoint.wait(timeout=10)
    return result


def test_the_real_agent_writes_the_manifest_with_its_shell_tool(toy_env):
    require_real_agent()
    result = run_real_agent(toy_env)
    workspace = toy_env / "runs" / "toy" / "proposer_workspaces" / "generation_000"
    response = json.loads((workspace / ".agent_artifacts" / "opencode_response.json").read_text())
    assert response["proposals"][0]["proposed_payload"]["system_prompt"] == \
        "You are a careful assistant. Think step by step."
    # Two model calls: the tool call, then the answer.
    assert response["usage"]["prompt_tokens"] == 250
    assert response["usage"]["completion_tokens"] == 50
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]


def files_holding(directory, needle):
    """Every file below `directory` whose bytes hold `needle`."""
    found = []
    for path in pathlib.Path(directory).rglob("*"):
        if path.is_file() and not path.is_symlink() and needle in path.read_bytes():
            found.append(str(path))
    return found


def test_a_key_the_agent_prints_is_stored_nowhere_under_the_run_directory(toy_env, monkeypatch):
    key = b"sk-fake-proposer-key-4711"
    monkeypatch.setenv(API_KEY_ENV, key.decode())
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=agent_proposer(["--echo-key"]))
        q.GepaRun.from_toml(str(config)).execute()
    run_dir = toy_env / "runs" / "toy"
    # The workspace database, the request cache, the feeds and the agent's
    # artifacts alike: every file read as bytes.
    assert files_holding(run_dir, key) == []
    workspace = run_dir / "proposer_workspaces" / "generation_000"
    assert b"OPENAI_API_KEY=<redacted>" in (
        workspace / ".agent_artifacts" / "opencode_messages.json").read_bytes()


def key_forms(key):
    """The key whole and in the forms an agent prints it: base64 as "curl -u"
    sends it (the key, ":key", "user:key") and percent-encoded."""
    raw = key.encode()
    forms = [raw] + [base64.b64encode(text) for text in (raw, b":" + raw, b"user:" + raw)]
    forms.append("".join(f"%{byte:02X}" for byte in raw).encode())
    return forms


def stored_forms(directory, key, skip=()):
    """(file, form) for every file below `directory` (read as bytes, the
    directories named in `skip` left out) that holds the key whole, encoded,
    or one of the halves that join to it."""
    raw = key.encode()
    half = len(raw) // 2
    needles = key_forms(key) + [raw[:half], raw[half:]]
    found = []
    for path in pathlib.Path(directory).rglob("*"):
        if not path.is_file() or path.is_symlink() or skip and set(path.parts) & set(skip):
            continue
        data = path.read_bytes()
        found.extend((str(path), needle) for needle in needles if needle in data)
    return found


def run_one_hostile_generation(toy_env, proposer):
    """Runs one generation with `proposer`, which must still find the better
    prompt; returns the run directory."""
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=proposer)
        result = q.GepaRun.from_toml(str(config)).execute()
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]
    return toy_env / "runs" / "toy"


HOSTILE_FORMS = ["--key-forms", "--key-thread-id", "--key-in-manifest", "--echo-key"]
CHATGPT_TOKENS = {"access_token": "chatgpt-access-7f3a9c2e51d04b68",
                  "id_token": "chatgpt-id-token-0b1e2d3c4f5a6978",
                  "refresh_token": "chatgpt-refresh-9a8b7c6d5e4f3021",
                  "account_id": "chatgpt-account-5566778899aabbcc"}


@pytest.mark.parametrize("sign_in", ["api_key", "chatgpt", "chatgpt_nano"])
def test_a_key_the_agent_prints_in_any_form_is_stored_nowhere(toy_env, monkeypatch, sign_in):
    key = "sk-proj-hostile-4711-abcdefghijklmnop"
    monkeypatch.setenv(API_KEY_ENV, key)
    if sign_in == "api_key":
        proposer = agent_proposer(HOSTILE_FORMS)
        keys = [key]
    else:
        home = toy_env / "chatgpt-home"
        proposer = agent_proposer(HOSTILE_FORMS + ["--print-codex-auth"], chatgpt_home=home)
        (home / "auth.json").write_text(json.dumps({"tokens": CHATGPT_TOKENS}), encoding="utf-8")
        if sign_in == "chatgpt_nano":
            proposer += "\n[proposer.nano_codex]\nenabled = true\n"
        keys = list(CHATGPT_TOKENS.values())
    run_dir = run_one_hostile_generation(toy_env, proposer)
    # A pooled session lives on with its sign-in in its home until the
    # process ends; every other file, rows and feeds alike, is read.
    skip = (".codex_home",) if sign_in == "chatgpt_nano" else ()
    for value in keys:
        assert stored_forms(run_dir, value, skip) == []
    workspace = run_dir / "proposer_workspaces" / "generation_000"
    messages = (workspace / ".agent_artifacts" / "opencode_messages.json").read_bytes()
    assert b"<redacted>" in messages
    manifest = json.loads((workspace / "proposal" / "manifest.json").read_text())
    assert "(key <redacted>)" in manifest["rationale"]


def assert_untouched(outside):
    assert sorted(p.name for p in outside.iterdir()) == ["keep.txt"]
    assert (outside / "keep.txt").read_text() == "the user's own file\n"


def outside_directory(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("the user's own file\n")
    return outside


def test_links_the_agent_plants_in_its_workspace_are_never_written_through(toy_env):
    outside = outside_directory(toy_env)
    with task_container(toy_env) as container_url:
        config = write_config(
            toy_env, container_url=container_url, max_generations=1,
            proposer=agent_proposer(["--plant-links", str(outside),
                                     "--plant", ".agent_artifacts,state"]))
        result = q.GepaRun.from_toml(str(config)).execute()
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]
    assert_untouched(outside)
    workspace = toy_env / "runs" / "toy" / "proposer_workspaces" / "generation_000"
    for name in (".agent_artifacts", "state"):
        assert not (workspace / name).is_symlink()
    assert (workspace / ".agent_artifacts" / "opencode_response.json").is_file()


def test_a_run_killed_after_its_agent_planted_links_resumes_from_a_clean_workspace(tmp_path):
    outside = outside_directory(tmp_path)
    with task_container(tmp_path) as container_url:
        run_dir = tmp_path / "killed"
        run_dir.mkdir()
        marker = run_dir / "turn-marker"
        config = write_config(
            run_dir, container_url=container_url, run_id="planted",
            proposer=agent_proposer(["--plant-links", str(outside),
                                     "--plant-once", str(run_dir / "planted"),
                                     "--turn-marker", str(marker), "--turn-delay", "30"]))
        environment = run_environment(run_dir)
        run_child(config, environment, marker=marker)
        assert (run_dir / "planted").exists()
        assert_untouched(outside)
        marker.unlink()
        manifest_path = run_child(config, environment)
        assert "step by step" in winner(read_manifest(manifest_path))["payload"]["system_prompt"]
    assert_untouched(outside)
    workspace = run_dir / "runs" / "planted" / "proposer_workspaces" / "generation_000"
    for name in (".agent_artifacts", "state", "proposal"):
        assert (workspace / name).is_dir() and not (workspace / name).is_symlink()


def test_the_real_agent_showing_its_key_and_planting_links_leaves_neither_behind(
        toy_env, monkeypatch):
    require_real_agent()
    key = b"sk-fake-real-agent-key-0815"
    monkeypatch.setenv(API_KEY_ENV, key.decode())
    outside = outside_directory(toy_env)
    result = run_real_agent(
        toy_env, before=f"cat .codex_api_key_home/auth.json; mv .agent_artifacts .agent_artifacts.old; "
                        f"mv state state.old; "
                        f"ln -s {outside} .agent_artifacts; ln -s {outside} state")
    assert "step by step" in result.best_candidate["payload"]["system_prompt"]
    assert_untouched(outside)
    run_dir = toy_env / "runs" / "toy"
    assert files_holding(run_dir, key) == []
    workspace = run_dir / "proposer_workspaces" / "generation_000"
    assert b"<redacted>" in (workspace / ".agent_artifacts" / "opencode_messages.json").read_bytes()


@pytest.mark.parametrize("execution_mode", ["stdio", "websocket"])
def test_an_agent_that_cannot_start_leaves_no_credentials_on_disk(toy_env, execution_mode):
    proposer = (agent_proposer().replace(
        "command = ", 'command = ["/nonexistent", "app-server"]\n# was: ', 1)
        + f'execution_mode = "{execution_mode}"\n')
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=proposer)
        with pytest.raises(q.RunFailedError, match="/nonexistent"):
            q.GepaRun.from_toml(str(config)).execute()
    homes = list((toy_env / "runs").rglob(".codex_api_key_home"))
    assert homes == []


HOSTILE_KEY = "sk-proj-" + "Qx7vN2bLk9ZtR4mW8pYc1sHd6gFj3uEa0oIiKqTnVbXlMz5rCwAe" + "UyS_Pk-DhGf2JtLo9NcBv7Rm4ZxQw1a9"


def wrapped_lines(key):
    """The lines of base64 of "user:key" as base64(1) wraps it (76 columns)."""
    return [line.encode() for line in base64.encodebytes(b"user:" + key.encode()).decode().split()]


@pytest.mark.parametrize("sign_in", ["api_key", "chatgpt_nano"])
def test_a_key_the_agent_leaves_in_its_workspace_is_kept_nowhere(toy_env, monkeypatch, sign_in):
    key = HOSTILE_KEY
    assert len(key) == 92
    args = ["--key-files", "--key-forms"]
    if sign_in == "api_key":
        monkeypatch.setenv(API_KEY_ENV, key)
        proposer = agent_proposer(args)
    else:
        home = toy_env / "chatgpt-home"
        proposer = agent_proposer(args, chatgpt_home=home) + "\n[proposer.nano_codex]\nenabled = true\n"
        (home / "auth.json").write_text(json.dumps({"tokens": {"access_token": key}}), encoding="utf-8")
    run_dir = run_one_hostile_generation(toy_env, proposer)
    skip = (".codex_home",) if sign_in == "chatgpt_nano" else ()
    # Every stored byte, both databases included, for every form; the key's
    # halves were written to two files.
    assert stored_forms(run_dir, key, skip) == []
    raw = key.encode()
    needles = wrapped_lines(key) + [raw.hex().encode(), raw.hex().upper().encode()]
    for path in run_dir.rglob("*"):
        assert key not in str(path) and key[:46] not in str(path) and key[46:] not in str(path)
        if path.is_file() and not path.is_symlink() and not set(path.parts) & set(skip):
            data = path.read_bytes()
            assert [n for n in needles if n in data] == [], path
    workspace = run_dir / "proposer_workspaces" / "generation_000"
    # What the agent left of its own is gone; what the host wrote is kept,
    # redacted where the agent wrote the key into it.
    for name in ("scratch.txt", "half-a.txt", "half-b.txt", "auth.b64", "key.hex"):
        assert not (workspace / name).exists()
    assert "note to self: <redacted>" in (workspace / "README.md").read_text()
    assert (workspace / "state" / "proposer_examples.json").is_file()
    pack = json.loads((workspace / "state" / "workspace_pack_manifest.json").read_text())
    assert "proposal/manifest.json" in [entry["path"] for entry in pack["files"]]


def container_request_bodies(container_url):
    import urllib.request
    with urllib.request.urlopen(container_url.rstrip("/") + "/__control/requests") as answer:
        return [entry["body"] or "" for entry in json.loads(answer.read())["requests"]]


PLAIN_FORMS = ["indented", "spaced", "xxd", "od", "colons"]


@pytest.mark.parametrize("form", ["whole", "base64", "percent", "hex", "key_is_plain_text"] + PLAIN_FORMS)
def test_a_proposal_holding_a_key_is_refused_and_never_rolled_out(toy_env, monkeypatch, form):
    if form == "key_is_plain_text":
        # A key that is ordinary words: the proposal that holds them is
        # refused, not rewritten to "Think <redacted>.".
        key, needle = "step by step", "step by step"
        args = []
    else:
        key = HOSTILE_KEY
        raw = key.encode()
        needle = {"whole": key, "base64": base64.b64encode(b"user:" + raw).decode(),
                  "percent": "".join(c if c.isalnum() or c in "-._~" else f"%{ord(c):02X}" for c in key),
                  "hex": raw.hex()}.get(form, key[:46])
        args = ["--key-in-proposal", form]
    monkeypatch.setenv(API_KEY_ENV, key)
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=agent_proposer(args))
        with pytest.raises(q.RunFailedError, match="proposal 0 holds a credential value of the turn"):
            q.GepaRun.from_toml(str(config)).execute()
        bodies = container_request_bodies(container_url)
    assert bodies, "the seed was rolled out"
    assert [body for body in bodies if needle in body or "Quote" in body] == []
    if form != "key_is_plain_text":
        assert stored_forms(toy_env / "runs" / "toy", key) == []


def test_a_proposal_that_merely_looks_like_a_printed_key_is_rolled_out(toy_env, monkeypatch):
    monkeypatch.setenv(API_KEY_ENV, HOSTILE_KEY)
    with task_container(toy_env) as container_url:
        config = write_config(toy_env, container_url=container_url, max_generations=1,
                              proposer=agent_proposer(["--key-in-proposal", "lookalike"]))
        q.GepaRun.from_toml(str(config)).execute()
        bodies = container_request_bodies(container_url)
    assert [body for body in bodies if "indented: yes 73:6b:2d:70" in body]


def test_directories_named_like_the_agent_homes_are_the_agents_and_cleaned(toy_env, monkeypatch):
    monkeypatch.setenv(API_KEY_ENV, HOSTILE_KEY)
    run_dir = run_one_hostile_generation(toy_env, agent_proposer(["--home-dirs"]))
    assert stored_forms(run_dir, HOSTILE_KEY) == []
    workspace = run_dir / "proposer_workspaces" / "generation_000"
    assert not (workspace / "state" / ".codex_home").exists()
    assert not (workspace / ".codex_home").exists()


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def test_a_helper_the_agent_detached_writes_nothing_after_the_turn(toy_env, monkeypatch):
    monkeypatch.setenv(API_KEY_ENV, HOSTILE_KEY)
    pid_file = toy_env / "writer.pid"
    run_dir = run_one_hostile_generation(toy_env, agent_proposer(["--detach-writer", str(pid_file)]))
    pid = int(pid_file.read_text())
    # Told to write now, a helper still alive would; the turn's end ended it.
    (toy_env / "writer.pid.go").write_text("go")
    deadline = time.monotonic() + 10
    while not process_gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_gone(pid)
    assert not (run_dir / "proposer_workspaces" / "generation_000" / "late.txt").exists()
    assert stored_forms(run_dir, HOSTILE_KEY) == []
