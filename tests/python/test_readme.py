"""The README's promises, run as written: its first direct-run snippet, the
task-container example, and its sample run request for the service (the
README and the files under docs/ it links)."""

import http.server as http_server
import importlib.util
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import _quarn_radizarari as q
import gepa_toy
from service_harness import (fake_codex_dir, free_port, http, running_service, submit,
                             wait_terminal)

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(q.__file__).resolve().parent


def documents():
    """The README and the files under docs/, in that order."""
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def documents_text():
    return "\n".join(path.read_text(encoding="utf-8") for path in documents())


def readme_block(after):
    """The first indented code block after the line `after`, in the README
    or the first file under docs/ that has that line."""
    for path in documents():
        lines = path.read_text(encoding="utf-8").splitlines()
        start = next((i for i, line in enumerate(lines) if line.startswith(after)), None)
        if start is not None:
            break
    assert start is not None, f"no line starts with {after!r} in {documents()}"
    block = []
    for line in lines[start + 1:]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
        elif block:
            break
    return "\n".join(block).strip() + "\n"


def checkout_copy(tmp_path):
    """The parts of the checkout a user's first run touches, in a place of
    their own (so a run directory never lands in the real checkout)."""
    copy = tmp_path / "checkout"
    shutil.copytree(ROOT / "examples", copy / "examples",
                    ignore=shutil.ignore_patterns("runs", "__pycache__"))
    shutil.copytree(ROOT / "tests" / "fakes", copy / "tests" / "fakes",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def user_environment(tmp_path):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("QUARN_RADIZARARI_")}
    env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env["GEPA_HOME"] = str(tmp_path / "gepa-home")
    return env


def test_the_first_direct_run_snippet_runs_as_written(tmp_path):
    snippet = readme_block("## A direct run from Python")
    assert 'GepaRun.from_toml("examples/toy/optimization.toml").execute()' in snippet
    copy = checkout_copy(tmp_path)
    done = subprocess.run(["bash", "-e", "-c", snippet], cwd=copy, env=user_environment(tmp_path),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "step by step" in done.stdout, done.stdout
    manifest = copy / "examples" / "toy" / "runs" / "toy-arithmetic" / "result_manifest.json"
    assert str(manifest) in done.stdout
    assert json.loads(manifest.read_text())["stopped_by"]["kind"] == "max_generations"
    # The snippet turns the terminal lines on: where the run stands at each
    # generation, and why it stopped.
    assert "  standing: generation 1 of " in done.stdout, done.stdout
    assert "  stopped by max_generations" in done.stdout, done.stdout


def test_the_task_container_example_runs_as_written(tmp_path):
    copy = checkout_copy(tmp_path)
    config = copy / "examples" / "task_container" / "optimization.toml"
    # The commands its comment gives, then the run, from the checkout's root.
    commands = "\n".join(line[1:].strip() for line in config.read_text().splitlines()
                         if line.startswith("#   "))
    commands = commands.replace("\\\n", " ")
    assert "fake_chat_endpoint.py" in commands
    script = commands.replace(" &", " > chat.log &") + """
until grep -q bound chat.log; do sleep 0.1; done
python3 -c '
import _quarn_radizarari as quarn
result = quarn.GepaRun.from_toml("examples/task_container/optimization.toml").execute()
print(result.best_candidate["payload"]["system_prompt"])
print(result.manifest_path)'
kill %1
"""
    done = subprocess.run(["bash", "-e", "-c", script], cwd=copy, env=user_environment(tmp_path),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    prompt, manifest_path = done.stdout.strip().splitlines()[-2:]
    assert "step by step" in prompt and "concise" in prompt, prompt
    manifest = json.loads(pathlib.Path(manifest_path).read_text())
    scores = {m["id"]: m["score"] for m in manifest["heldout_measurements_by_candidate"]}
    assert scores[manifest["best_candidate"]["candidate_id"]] > min(scores.values())


def test_the_container_example_answers_each_contract_route(tmp_path):
    port = free_port()
    container = subprocess.Popen(
        [sys.executable, str(ROOT / "examples" / "task_container" / "container.py"),
         "--port", str(port)])
    try:
        # http() of the harness takes anything with a `url`.
        service = type("Target", (), {"url": f"http://127.0.0.1:{port}"})
        deadline = time.monotonic() + 30
        while True:
            try:
                status, health = http(service, "GET", "/health", timeout=1)
                break
            except OSError:
                assert time.monotonic() < deadline, "the container never answered"
                time.sleep(0.05)
        assert (status, health) == (200, {"status": "ok"})
        _, metadata = http(service, "GET", "/metadata")
        assert metadata["metadata"]["optimizer_contracts"]["gepa"]["version"] == \
            "quarn_radizarari.gepa.v2"
        _, program = http(service, "GET", "/program")
        assert program["version"] == "prompt_program.v1"
        _, rows = http(service, "POST", "/taskset/tasks", {"split": "test", "task_ids": ["test-1"]})
        assert [row["task_id"] for row in rows["tasks"]] == ["test-1"]
        _, rollout = http(service, "POST", "/rollout", {
            "rollout_id": "r1", "task": rows["tasks"][0],
            "candidate": {"system_prompt": "Think step by step."}})
        assert rollout["reward_info"]["outcome_reward"] == 0.7
        assert rollout["stream"]["id"] and rollout["stream"]["reward"]["url"]
        assert rollout["actionable_side_info"]["missing"] == [
            "the prompt does not ask for a concise answer"]
    finally:
        container.terminate()
        container.wait(timeout=10)


def test_the_container_example_keeps_a_backlog_a_run_does_not_overflow():
    # Python's default listen backlog of 5 refuses the rest of a run's
    # concurrent rollouts, each evaluation waiting on their retries; the
    # example is what users copy.
    spec = importlib.util.spec_from_file_location(
        "example_container", ROOT / "examples" / "task_container" / "container.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.Server.request_queue_size >= 128


def test_the_sample_run_request_is_accepted_by_the_service(tmp_path):
    body = json.loads(readme_block("A run request, `run_request.json`"))
    assert [c["kind"] for c in body["stop_conditions"]] == ["max_generations", "max_rollouts"]
    # The sample proposes: the service needs its coding agent to take it.
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path)) as service:
        body["container_url"] = container_url
        body["manual_step"] = True
        status, run = http(service, "POST", "/runs", body)
        assert status == 201, run
        assert run["status"] == "queued"
        # What the request said of its proposer, no secret among it.
        proposer = run["config"]["proposer"]
        assert proposer["auth_mode"] == "api_key", proposer
        assert "base_url" in proposer and proposer["base_url"] is None, proposer


def readme_block_holding(text):
    """The indented code block that holds `text`, in the README or a file
    under docs/."""
    readme = documents_text()
    start = readme.rfind("\n\n", 0, readme.index(text)) + 2
    end = readme.find("\n\n", readme.index(text))
    lines = readme[start:end].splitlines()
    assert all(line.startswith("    ") for line in lines if line.strip()), lines
    return "\n".join(line[4:] for line in lines) + "\n"


def test_the_service_start_line_finds_the_set_up_agent(tmp_path):
    """The README's line that starts the service with the agent
    scripts/setup.sh installs, run as written (on a port of its own): the
    service says nothing of an agent it cannot start and takes a run that
    proposes."""
    from test_gepa_agent_run import require_real_agent
    require_real_agent()
    line = readme_block("installs:")
    assert "gepa_serve(" in line and "CODEX_MANAGED_PACKAGE_ROOT=$AGENT" in line, line
    port = free_port()
    env = user_environment(tmp_path)
    # A user's PATH with no agent of its own on it.
    env["PATH"] = "/usr/bin:/bin"
    env.pop("CODEX_MANAGED_PACKAGE_ROOT", None)
    env["OPENAI_API_KEY"] = "sk-readme"
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env["PATH"]
    log = tmp_path / "service.log"
    with open(log, "wb") as output:
        process = subprocess.Popen(["bash", "-c", line.replace("127.0.0.1:8879",
                                                               f"127.0.0.1:{port}")],
                                   cwd=tmp_path, env=env, stdout=output, stderr=output,
                                   start_new_session=True)
    service = types.SimpleNamespace(url=f"http://127.0.0.1:{port}")
    try:
        deadline = time.monotonic() + 30
        while True:
            assert process.poll() is None, log.read_text()
            try:
                if http(service, "GET", "/health", timeout=1)[0] == 200:
                    break
            except OSError:
                assert time.monotonic() < deadline, log.read_text()
                time.sleep(0.05)
        with gepa_toy.task_container(tmp_path) as container_url:
            body = json.loads(readme_block("A run request, `run_request.json`"))
            body.update(container_url=container_url, manual_step=True)
            status, run = http(service, "POST", "/runs", body, timeout=60)
            assert status == 201, run
        assert "cannot be started" not in log.read_text(), log.read_text()
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=60)


def test_the_best_prompt_and_the_stream_read_as_written_under_a_token(tmp_path):
    """A user who set the service token the README recommends: its sample run
    ends, its WebSocket snippet follows it to the end, and its snippet reads
    the best prompt over HTTP."""
    pytest.importorskip("websockets")
    token = "readme-token"
    with gepa_toy.task_container(tmp_path) as container_url, \
            running_service(tmp_path, agent_dir=fake_codex_dir(tmp_path),
                            env={"QUARN_GEPA_SERVICE_TOKEN": token}) as service:
        body = json.loads(readme_block("A run request, `run_request.json`"))
        body["container_url"] = container_url
        run_id = submit(service, body)["run_id"]
        assert wait_terminal(service, run_id, timeout=180) == "succeeded", service.log()
        env = dict(user_environment(tmp_path), QUARN_GEPA_SERVICE_TOKEN=token)

        def run_snippet(holding):
            code = readme_block_holding(holding).replace(
                "127.0.0.1:8879", service.url.removeprefix("http://")).replace("RUN_ID", run_id)
            return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                  text=True, timeout=120)

        followed = run_snippet("async def follow(run_id):")
        assert followed.returncode == 0, followed.stderr
        frames = [json.loads(line) for line in followed.stdout.splitlines()]
        assert frames[0]["type"] == "subscribed", frames[0]
        assert frames[-1]["type"] == "terminal", frames[-1]
        best = run_snippet('base = "http://127.0.0.1:8879/runs/RUN_ID"')
        assert best.returncode == 0, best.stderr
        # The toy agent's proposal, which the search kept.
        assert "step by step" in best.stdout, best.stdout


def serve_readme_answers(program, rollout, chat):
    """A task container and a chat endpoint in one standard-library server,
    answering with the README's minimal answers as written."""
    metadata = {"metadata": {"optimizer_contracts": {"gepa": {
        "version": "quarn_radizarari.gepa.v2", "program_route": "/program",
        "taskset_route": "/taskset", "taskset_tasks_route": "/taskset/tasks",
        "rollout_route": "/rollout"}}}}
    taskset = {"taskset_id": "intents", "splits": {"train": {"size": 6}, "test": {"size": 3}}}

    class Handler(http_server.BaseHTTPRequestHandler):
        def answer(self, value):
            body = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            routes = {"/health": {"status": "ok"}, "/metadata": metadata, "/program": program,
                      "/task_info": {"task_id": "intents", "description": "intent labels"},
                      "/taskset": taskset}
            self.answer(routes[self.path])

        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            if self.path == "/taskset/tasks":
                self.answer({"tasks": [{"task_id": task_id, "split": request["split"],
                                        "input": f"message {task_id}"}
                                       for task_id in request["task_ids"]]})
            elif self.path == "/rollout":
                self.answer(json.loads(json.dumps(rollout).replace(
                    "ROLLOUT_ID", request["rollout_id"])))
            else:
                self.answer(chat)

        def log_message(self, *args):
            pass

    class Server(http_server.ThreadingHTTPServer):
        request_queue_size = 128

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_the_minimal_answers_of_the_contract_run_as_written(tmp_path, monkeypatch):
    program = json.loads(readme_block("A `/program` answer"))
    rollout = json.loads(readme_block("A rollout answer"))
    chat = json.loads(readme_block("A chat-completions answer of the proposer"))
    server = serve_readme_answers(program, rollout, chat)
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}"
        for name, value in gepa_toy.run_environment(tmp_path).items():
            monkeypatch.setenv(name, value)
        config = gepa_toy.write_config(tmp_path, container_url=url, chat_url=url + "/v1",
                                       max_generations=1)
        result = q.GepaRun.from_toml(str(config)).execute()
    finally:
        server.shutdown()
        server.server_close()
    with open(result.candidate_registry_path, encoding="utf-8") as handle:
        payloads = [c["payload"] for c in json.load(handle)]
    proposed = json.loads(chat["choices"][0]["message"]["content"])
    assert payloads == [program["seed_candidate"],
                        proposed["proposals"][0]["proposed_payload"]], payloads


def test_a_program_of_the_wrong_shape_raises_what_the_error_table_says(tmp_path, monkeypatch):
    assert "| the container answers against the contract (a `/program` of the wrong shape" in documents_text()
    program = json.loads(readme_block("A `/program` answer"))
    program["target_modules"] = ["system"]
    server = serve_readme_answers(program, {}, {})
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}"
        for name, value in gepa_toy.run_environment(tmp_path).items():
            monkeypatch.setenv(name, value)
        config = gepa_toy.write_config(tmp_path, container_url=url, chat_url=url + "/v1")
        with pytest.raises(q.ContainerContractError) as refused:
            q.GepaRun.from_toml(str(config)).execute()
    finally:
        server.shutdown()
        server.server_close()
    assert "GET /program answered no prompt program" in str(refused.value)


def test_every_document_link_leads_to_a_file_and_heading_that_exist():
    """The README keeps the first steps and links the rest: a moved section
    must not leave a link to nowhere."""
    import re

    def anchors(path):
        return {re.sub(r"[^a-z0-9 -]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
                for line in path.read_text(encoding="utf-8").splitlines()
                if line.startswith("#")}

    linked = 0
    for path in documents():
        for target in re.findall(r"\]\(([^)\s]+)\)", path.read_text(encoding="utf-8")):
            if "://" in target:
                continue
            name, _, anchor = target.partition("#")
            resolved = (path.parent / name).resolve() if name else path
            assert resolved.is_file(), f"{path.name} links {target}, which is not a file"
            if anchor:
                assert anchor in anchors(resolved), f"{path.name} links {target}: no such heading"
            linked += 1
    assert linked >= 4, linked
