#!/usr/bin/env python3
"""A scriptable OpenAI-compatible chat-completions endpoint for tests.

Standard library only; listens on 127.0.0.1.

Command line
    fake_chat_endpoint.py [--port 0] [--api-key KEY] [--script FILE]
                          [--delay-ms N] [--exit-on-stdin-close]

    --delay-ms holds every chat-completions answer that long (a fixed
    proposer latency, for benchmarks).

    The first line on standard output is one JSON object:
        {"event": "bound", "host": "127.0.0.1", "port": 40123,
         "url": "http://127.0.0.1:40123"}

Route
    POST {base}/chat/completions, for any base path ending in that suffix.
    Every request is checked before a step is played: the bearer key (when
    --api-key is given), the JSON content type, and the body members `model`
    (text), `messages` (a system and a user message, each with `role` and
    `content`), `max_tokens`, `response_format` and `stream` (false). A failed
    check answers 400 with {"error": {"message": ...}}, names the check in
    the recorded request's "check_failure", and consumes no step.

Steps
    The answers come from a script: a list of steps consumed one per checked
    request; when the script is empty the default step is played. A step is an
    object with any of:
        "status"       HTTP status (default 200)
        "body"         a raw body text, sent as is (overrides the rest)
        "content"      the message content: a text sent as is, or any JSON
                       value sent as its compact text (default: a valid
                       manifest)
        "fence"        true: the content is wrapped in a ```json fence
        "usage"        the usage member (default {"prompt_tokens": 1200,
                       "completion_tokens": 300, "total_tokens": 1500})
        "omit_usage"   true: the response has no usage member
        "extra"        members merged into the response object
        "headers"      more response headers ({"Retry-After": "7"})
    A non-2xx step without "body" answers {"error": {"message": "scripted"}}.

Script file (--script)
    {"steps": [STEP, ...], "rules": [{"when_contains": TEXT, "step": STEP}]}
    The steps start the script. A rule answers a request that finds the
    script empty when TEXT occurs in its user message; the first matching
    rule wins and rules are never used up. With no rule matching, the default
    step is played. This lets a proposer that always improves the prompt it
    is shown be described once, for any number of rounds.

Control routes
    POST /__control/script     {"steps": [...], "replace": bool}
    GET  /__control/requests   every request seen: {"path", "headers"
                               (lower-cased names), "body" (parsed JSON or
                               null), "raw_body", "check_failure"}
    POST /__control/reset      clears the script and the requests
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_MANIFEST = {
    "schema_version": "gepa_workspace_proposal_v3",
    "critique": "The parent prompt lacks an output contract.",
    "evidence": {
        "reviewed_files": ["state/proposer_metadata.json"],
        "candidate_comparison": "Parent prompt misses the output contract.",
        "failure_patterns": ["wrong label"],
        "winning_patterns": ["short answers"],
        "example_ids_used": ["ex-1"],
    },
    "rationale": "Add an output contract.",
    "proposals": [
        {
            "proposal_type": "parent_variation",
            "parent_candidate_ids": ["seed"],
            "rationale": "Adds a hard output rule.",
            "proposed_payload": {"system": "Answer with one label only."},
        }
    ],
}
DEFAULT_USAGE = {"prompt_tokens": 1200, "completion_tokens": 300, "total_tokens": 1500}


class State:
    def __init__(self, api_key, steps=None, rules=None):
        self.lock = threading.Lock()
        self.api_key = api_key
        self.delay_ms = 0.0
        self.steps = list(steps or [])
        self.rules = list(rules or [])
        self.requests = []

    def next_step(self, body):
        """The step for a checked request; call with the lock held."""
        if self.steps:
            return self.steps.pop(0)
        user = body["messages"][1]["content"]
        for rule in self.rules:
            if rule.get("when_contains", "") in user:
                return rule.get("step", {})
        return {}


def check_request(state, headers, body):
    if state.api_key is not None:
        if headers.get("authorization") != "Bearer " + state.api_key:
            return "bearer key"
    if not headers.get("content-type", "").startswith("application/json"):
        return "content type"
    if not isinstance(body, dict):
        return "body is not an object"
    if not isinstance(body.get("model"), str) or not body["model"]:
        return "model"
    messages = body.get("messages")
    if not isinstance(messages, list) or len(messages) != 2:
        return "messages"
    for message, role in zip(messages, ("system", "user")):
        if not isinstance(message, dict) or message.get("role") != role:
            return "message role"
        if not isinstance(message.get("content"), str):
            return "message content"
    if not isinstance(body.get("max_tokens"), int):
        return "max_tokens"
    if body.get("response_format") != {"type": "json_object"}:
        return "response_format"
    if body.get("stream") is not False:
        return "stream"
    return None


def response_for(step):
    status = int(step.get("status", 200))
    if "body" in step:
        return status, step["body"]
    if status < 200 or status > 299:
        return status, json.dumps({"error": {"message": "scripted"}})
    content = step.get("content", DEFAULT_MANIFEST)
    if not isinstance(content, str):
        content = json.dumps(content)
    if step.get("fence"):
        content = "```json\n" + content + "\n```"
    response = {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "choices": [
            {"index": 0, "message": {"role": "assistant", "content": content},
             "finish_reason": "stop"}
        ],
    }
    if not step.get("omit_usage"):
        response["usage"] = step.get("usage", DEFAULT_USAGE)
    response.update(step.get("extra", {}))
    return status, json.dumps(response)


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Answers go out as two writes; see the task container fake.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def send_text(self, status, text, headers=None):
            data = text.encode("utf-8")
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, str(value))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length).decode("utf-8", "replace") if length else ""

        def do_GET(self):
            if self.path == "/__control/requests":
                with state.lock:
                    self.send_text(200, json.dumps(state.requests))
                return
            self.send_text(404, json.dumps({"error": "route not found"}))

        def do_POST(self):
            raw = self.read_body()
            if self.path == "/__control/script":
                control = json.loads(raw or "{}")
                with state.lock:
                    if control.get("replace"):
                        state.steps = []
                    state.steps.extend(control.get("steps", []))
                self.send_text(200, json.dumps({"steps": len(state.steps)}))
                return
            if self.path == "/__control/reset":
                with state.lock:
                    state.steps = []
                    state.requests = []
                self.send_text(200, "{}")
                return
            if not self.path.endswith("/chat/completions"):
                self.send_text(404, json.dumps({"error": "route not found"}))
                return
            headers = {name.lower(): value for name, value in self.headers.items()}
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            failure = check_request(state, headers, body)
            with state.lock:
                state.requests.append({"path": self.path, "headers": headers, "body": body,
                                       "raw_body": raw, "check_failure": failure})
                step = None if failure else state.next_step(body)
            if failure:
                self.send_text(400, json.dumps({"error": {"message": "check failed: " + failure}}))
                return
            if state.delay_ms > 0:
                time.sleep(state.delay_ms / 1000.0)
            status, text = response_for(step)
            self.send_text(status, text, (step or {}).get("headers"))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--api-key")
    parser.add_argument("--script")
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--exit-on-stdin-close", action="store_true")
    args = parser.parse_args()
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as handle:
            script = json.load(handle)
    state = State(args.api_key, script.get("steps"), script.get("rules"))
    state.delay_ms = args.delay_ms
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state))
    server.daemon_threads = True
    port = server.server_address[1]
    print(json.dumps({"event": "bound", "host": "127.0.0.1", "port": port,
                      "url": "http://127.0.0.1:%d" % port}), flush=True)
    if args.exit_on_stdin_close:
        def watch():
            sys.stdin.read()
            server.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
