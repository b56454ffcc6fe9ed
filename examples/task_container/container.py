#!/usr/bin/env python3
"""A minimal task container: the routes a GEPA run calls, standard library only.

The task: short arithmetic questions. A real container would send the
candidate's prompt and the question to a model and grade the answer; this one
grades the prompt itself, so that it runs without a model: a rollout's reward
is 0.4, plus 0.3 when the prompt asks to work "step by step" and 0.2 when it
asks for a "concise" answer.

    python3 container.py [--port 18741]      (listens on 127.0.0.1)
"""

import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEED_PROMPT = "You are a helpful assistant. Answer the question."

# The rows of each split. A row names its own split, and its task_id is its
# identity: the run asks for rows by it and sends one row back per rollout.
TASKS = {
    "train": [
        {"task_id": f"train-{i}", "split": "train", "question": f"What is {a} + {b}?",
         "answer": str(a + b)}
        for i, (a, b) in enumerate([(2, 3), (7, 4), (6, 7), (12, 30)])
    ],
    # The held-out split's name is the configuration's taskset.heldout_split
    # ("test" unless set).
    "test": [
        {"task_id": f"test-{i}", "split": "test", "question": f"What is {a} + {b}?",
         "answer": str(a + b)}
        for i, (a, b) in enumerate([(9, 8), (40, 2)])
    ],
}

METADATA = {
    "runtime": {"name": "example_task_container", "version": "1"},
    "capabilities": {"async_rollouts": False},
    "metadata": {
        "optimizer_contracts": {
            "gepa": {
                "version": "quarn_radizarari.gepa.v2",
                "program_route": "/program",
                "taskset_route": "/taskset",
                "taskset_tasks_route": "/taskset/tasks",
                "rollout_route": "/rollout",
            }
        }
    },
}

TASK_INFO = {"task_id": "example_arithmetic", "description": "Answer short arithmetic questions."}

# The prompt program (prompt_program.v1): its modules, which of them the
# optimizer may rewrite (the candidate field each one is sent as), and the
# seed candidate the run starts from.
PROGRAM = {
    "version": "prompt_program.v1",
    "program_id": "example_program",
    "modules": [{
        "module_id": "system", "role": "system", "content": SEED_PROMPT, "mutable": True,
        "candidate_field": "system_prompt", "template_variables": [], "metadata": {},
    }],
    "target_modules": [{
        "module_id": "system", "candidate_field": "system_prompt", "objective": "reward",
        "metadata": {},
    }],
    "seed_candidate": {"system_prompt": SEED_PROMPT},
    "rollout_overlay_schema": {"candidate_fields": ["system_prompt"]},
    "metadata": {},
}

TASKSET = {
    "taskset_id": "example_arithmetic",
    "splits": {split: {"size": len(rows)} for split, rows in TASKS.items()},
    "labels": ["example"],
    "source": "examples/task_container",
    "metadata": {},
}


def rollout(request):
    """One evaluation of the request's candidate on the request's task row."""
    task = request.get("task") or {}
    prompt = (request.get("candidate") or {}).get("system_prompt", "")
    reward = 0.4
    missing = []
    if "step by step" in prompt:
        reward += 0.3
    else:
        missing.append("the prompt does not ask to work step by step")
    if "concise" in prompt:
        reward += 0.2
    else:
        missing.append("the prompt does not ask for a concise answer")
    rollout_id = request.get("rollout_id") or "rollout"
    return {
        "rollout_id": rollout_id,
        "task_id": task.get("task_id"),
        "status": "completed",
        # The reward (required): reward_info.outcome_reward.
        "reward_info": {"outcome_reward": reward,
                        "details": {"objective": "; ".join(missing) or "all rules met"}},
        # What the proposer reads to see what went wrong: the summary, the
        # trace's event history and the actionable side information.
        "summary": {"question": task.get("question"), "expected": task.get("answer")},
        "trace": {"event_history": [{"type": "llm_request", "call_site_id": "answer"}]},
        "actionable_side_info": {"missing": missing},
        "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
        "metadata": {},
        # The stream descriptor every answer carries: its id and where its
        # reward can be read.
        "stream": {"id": f"stream-{rollout_id}", "reward": {"url": f"/rollouts/{rollout_id}"}},
    }


class Handler(BaseHTTPRequestHandler):
    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        routes = {"/health": {"status": "ok"}, "/metadata": METADATA, "/task_info": TASK_INFO,
                  "/program": PROGRAM, "/taskset": TASKSET}
        if self.path in routes:
            self.answer(200, routes[self.path])
        else:
            self.answer(404, {"error": f"route not found: GET {self.path}"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.answer(400, {"error": "the body must be JSON"})
            return
        if self.path == "/taskset/tasks":
            # {"split": ..., "task_ids": [...]}: those rows of the split, in that order.
            rows = {row["task_id"]: row for row in TASKS.get(request.get("split"), [])}
            tasks = [rows[i] for i in request.get("task_ids") or [] if i in rows]
            self.answer(200, {"tasks": tasks, "metadata": {}})
        elif self.path == "/rollout":
            self.answer(200, rollout(request))
        else:
            self.answer(404, {"error": f"route not found: POST {self.path}"})

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=18741)
    port = parser.parse_args().port
    Server(("127.0.0.1", port), Handler).serve_forever()


class Server(ThreadingHTTPServer):
    # A run sends its rollouts at once: with Python's default backlog of 5
    # the rest are refused and retried, and each evaluation waits on them.
    request_queue_size = 128


if __name__ == "__main__":
    main()
