#!/usr/bin/env python3
"""Runs the toy optimization of optimization.toml end to end.

Starts the fake chat-completions endpoint as the proposer, writes a copy of
the configuration with free ports and absolute paths into the output
directory, runs it through the installed module and prints the winner. With
--agent it runs optimization_agent.toml instead, whose proposer is the
coding-agent backend played by the fake agent (no endpoint to start).

    python3 examples/toy/run_example.py [--agent] [OUTPUT_DIR]   (default ./toy-run)
"""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import _quarn_radizarari as quarn

HERE = Path(__file__).resolve().parent
FAKES = HERE.parent.parent / "tests" / "fakes"
API_KEY_ENV = "TOY_PROPOSER_API_KEY"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_config(out_dir, container_port, chat_port=None):
    sample = "optimization.toml" if chat_port is not None else "optimization_agent.toml"
    text = (HERE / sample).read_text(encoding="utf-8")
    replacements = {
        '"../../tests/fakes/fake_task_container.py"': json.dumps(str(FAKES / "fake_task_container.py")),
        '"scenario.json"': json.dumps(str(HERE / "scenario.json")),
        'output_dir = "runs"': "output_dir = " + json.dumps(str(out_dir / "runs")),
        '"python3"': json.dumps(sys.executable),
        "18731": str(container_port),
    }
    if chat_port is not None:
        replacements["18732"] = str(chat_port)
    else:
        replacements['"../../tests/fakes/fake_app_server.py"'] = json.dumps(str(FAKES / "fake_app_server.py"))
        replacements['"proposer_script.json"'] = json.dumps(str(HERE / "proposer_script.json"))
    for old, new in replacements.items():
        if old not in text:
            raise SystemExit(f"run_example: {old} not found in optimization.toml")
        text = text.replace(old, new)
    path = out_dir / "optimization.toml"
    path.write_text(text, encoding="utf-8")
    return path


def run(config, out_dir):
    os.environ[API_KEY_ENV] = "toy-key"
    # Keep the run's global index and locks beside the example, not in ~/.
    os.environ.setdefault("GEPA_HOME", str(out_dir / "gepa-home"))
    # The run's progress as terminal lines (set NO_COLOR for plain text).
    os.environ.setdefault("QUARN_RADIZARARI_TERMINAL", "1")
    return quarn.GepaRun.from_toml(str(config)).execute()


def main():
    arguments = sys.argv[1:]
    agent = "--agent" in arguments
    arguments = [argument for argument in arguments if argument != "--agent"]
    out_dir = Path(arguments[0] if arguments else "toy-run").resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    container_port = free_port()
    if agent:
        result = run(write_config(out_dir, container_port), out_dir)
    else:
        chat_port = free_port()
        chat = subprocess.Popen(
            [sys.executable, str(FAKES / "fake_chat_endpoint.py"), "--port", str(chat_port),
             "--api-key", "toy-key", "--script", str(HERE / "proposer_script.json"),
             "--exit-on-stdin-close"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            chat.stdout.readline()  # {"event": "bound", ...}
            result = run(write_config(out_dir, container_port, chat_port), out_dir)
        finally:
            chat.stdin.close()
            chat.wait(timeout=10)
    manifest = json.loads(Path(result.manifest_path).read_text(encoding="utf-8"))
    print()
    best = result.best_candidate
    print("winning candidate:", best["candidate_id"])
    for field, text in sorted(best["payload"].items()):
        print(f"  {field}: {text}")
    print(f"  train reward: {best.get('train_reward')}  held-out reward: {best.get('heldout_reward')}")
    heldout = manifest.get("heldout_measurements_by_candidate") or []
    for measurement in heldout:
        print("held-out:", json.dumps(measurement, sort_keys=True))
    print("run directory:", Path(result.manifest_path).parent)
    print("result manifest:", result.manifest_path)
    print("score chart:", result.score_chart_path)


if __name__ == "__main__":
    main()
