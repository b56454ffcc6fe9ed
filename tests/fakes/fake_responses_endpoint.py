#!/usr/bin/env python3
"""A model endpoint of the Responses API over server-sent events, for running
the real coding agent in tests, on 127.0.0.1.

Prints its port on the first line of standard output. The first model call
of a turn is answered with a call of the agent's shell tool that writes
--file-text into --file-name in the working directory (after the shell
commands of --before, when given); a call that carries
the tool's output is answered with a final message. Every request body is
appended to --log as a JSON line. Usage is reported per call (first 100 in
and 20 out, then 150 in and 30 out). Standard library only."""

import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOCK = threading.Lock()
CALLS = [0]
USAGE = [(100, 20), (150, 30)]


def shell_call(tools):
    names = {t.get("name") or t.get("type") for t in tools}
    script = f"printf %s {json.dumps(ARGS.file_text)} > {ARGS.file_name}"
    if ARGS.before:
        script = f"{ARGS.before}; {script}"
    if "exec_command" in names:
        return "exec_command", {"cmd": script}
    if "shell_command" in names:
        return "shell_command", {"command": script}
    return "shell", {"command": ["bash", "-lc", script]}


def has_tool_output(body):
    for item in body.get("input", []):
        if isinstance(item, dict) and item.get("type", "").endswith("_output"):
            return True
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"data":[{"id":"gpt-fake","object":"model"}],"models":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        with LOCK:
            CALLS[0] += 1
            number = CALLS[0]
            if ARGS.log:
                with open(ARGS.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if not self.path.rstrip("/").endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        prompt, completion = USAGE[0] if not has_tool_output(body) else USAGE[1]
        response_id = f"resp_{number}"
        if not has_tool_output(body):
            name, arguments = shell_call(body.get("tools", []))
            item = {"type": "function_call", "id": f"fc_{number}", "call_id": f"call_{number}",
                    "name": name, "arguments": json.dumps(arguments), "status": "completed"}
        else:
            item = {"type": "message", "id": f"msg_{number}", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": "The file is written.", "annotations": []}]}
        events = [
            {"type": "response.created", "response": {"id": response_id, "status": "in_progress"}},
            {"type": "response.output_item.added", "output_index": 0, "item": item},
            {"type": "response.output_item.done", "output_index": 0, "item": item},
            {"type": "response.completed",
             "response": {"id": response_id, "status": "completed", "output": [item],
                          "usage": {"input_tokens": prompt,
                                    "input_tokens_details": {"cached_tokens": 0},
                                    "output_tokens": completion,
                                    "output_tokens_details": {"reasoning_tokens": 0},
                                    "total_tokens": prompt + completion}}},
        ]
        payload = "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--file-name", default="agent_wrote.txt")
    parser.add_argument("--file-text", default="written by the agent")
    parser.add_argument("--before", help="shell commands the tool call runs first")
    parser.add_argument("--log")
    ARGS = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
