"""The README's promises, run as written: its first direct-run snippet, the
task-container example, and its sample run request for the service."""

import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import _quarn_radizarari as q
import gepa_toy
from service_harness import free_port, http, running_service

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(q.__file__).resolve().parent


def readme_block(after):
    """The first indented code block of the README after the line `after`."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(after))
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
    with gepa_toy.task_container(tmp_path) as container_url, running_service(tmp_path) as service:
        body["container_url"] = container_url
        body["manual_step"] = True
        status, run = http(service, "POST", "/runs", body)
        assert status == 201, run
        assert run["status"] == "queued"
