#!/usr/bin/env python3
"""A fake Daytona control and toolbox API for tests, on 127.0.0.1.

Prints its port on the first line of standard output. The "sandbox" is this
machine: one-shot commands and session commands run locally through the
shell, uploaded files are written to the remote paths given, which must lie
under --root. Failure switches: --fail-create, --fail-upload. GET
/_fake/state reports the sandboxes (with their creation bodies and whether
they were deleted) and the session commands still running; on SIGTERM the
fake kills what still runs and exits. Standard library only."""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse

ARGS = None
LOCK = threading.Lock()
SANDBOXES = {}   # id -> {"body", "deleted", "polls"}
SESSIONS = {}    # session id -> {cmd id -> Command}
COUNTER = [0]


class Command:
    def __init__(self, command, env):
        self.out = bytearray()
        self.err = bytearray()
        self.proc = subprocess.Popen(command, shell=True, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, start_new_session=True)
        threading.Thread(target=self.pump, args=(self.proc.stdout, self.out), daemon=True).start()
        threading.Thread(target=self.pump, args=(self.proc.stderr, self.err), daemon=True).start()

    def pump(self, stream, into):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                return
            with LOCK:
                into.extend(chunk)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()


def under_root(path):
    root = os.path.realpath(ARGS.root)
    return os.path.realpath(path).startswith(root + os.sep)


def parse_multipart(body, boundary):
    fields = []
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        if part.startswith(b"\r\n"):
            part = part[2:]
        if part.endswith(b"\r\n"):
            part = part[:-2]
        head, _, data = part.partition(b"\r\n\r\n")
        name = None
        for line in head.decode().split("\r\n"):
            if line.lower().startswith("content-disposition"):
                for item in line.split(";"):
                    item = item.strip()
                    if item.startswith("name="):
                        name = item[5:].strip('"')
        fields.append((name, data))
    return fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, value=None, raw=None):
        body = raw if raw is not None else (b"" if value is None else json.dumps(value).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length)

    def authorized(self):
        return self.headers.get("Authorization") == "Bearer " + ARGS.api_key

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_DELETE(self):
        self.route("DELETE")

    def route(self, method):
        path = urlparse(self.path).path
        parts = [p for p in path.split("/") if p]
        data = self.body() if method == "POST" else b""
        if parts == ["_fake", "state"]:
            with LOCK:
                running = [f"{s}/{c}" for s, cmds in SESSIONS.items() for c, cmd in cmds.items()
                           if cmd.proc.poll() is None]
                return self.reply(200, {"sandboxes": SANDBOXES, "running": running})
        if not self.authorized():
            return self.reply(401, {"message": "unauthorized"})
        if parts[:1] == ["sandbox"]:
            return self.control(method, parts, data)
        if parts[:1] == ["toolbox"]:
            return self.toolbox(method, parts[2:], data)
        self.reply(404, {"message": "no route"})

    def control(self, method, parts, data):
        if method == "POST" and parts == ["sandbox"]:
            if ARGS.fail_create:
                return self.reply(500, raw=b"quota exceeded")
            body = json.loads(data)
            with LOCK:
                COUNTER[0] += 1
                ident = f"sb-{COUNTER[0]}"
                SANDBOXES[ident] = {"body": body, "deleted": False, "polls": 0}
            return self.reply(200, {"id": ident, "name": body.get("name"), "state": "creating",
                                    "target": "us"})
        ident = parts[1] if len(parts) > 1 else ""
        with LOCK:
            sandbox = SANDBOXES.get(ident)
        if sandbox is None or sandbox["deleted"]:
            return self.reply(404, {"message": "no sandbox"})
        if method == "GET" and len(parts) == 2:
            sandbox["polls"] += 1
            state = "started" if sandbox["polls"] >= 2 else "creating"
            return self.reply(200, {"id": ident, "name": sandbox["body"].get("name"),
                                    "state": state, "target": "us"})
        if method == "GET" and parts[2:] == ["toolbox-proxy-url"]:
            host, port = self.server.server_address
            return self.reply(200, {"url": f"http://{host}:{port}/toolbox/"})
        if method == "DELETE" and len(parts) == 2:
            with LOCK:
                sandbox["deleted"] = True
                commands = [c for cmds in SESSIONS.values() for c in cmds.values()]
            for command in commands:
                command.kill()
            return self.reply(200, {})
        self.reply(404, {"message": "no route"})

    def toolbox(self, method, parts, data):
        if method == "POST" and parts == ["process", "execute"]:
            body = json.loads(data)
            done = subprocess.run(body["command"], shell=True, capture_output=True,
                                  timeout=body.get("timeout", 600))
            return self.reply(200, {"exitCode": done.returncode,
                                    "result": done.stdout.decode("utf-8", "replace")})
        if method == "POST" and parts == ["files", "bulk-upload"]:
            if ARGS.fail_upload:
                return self.reply(507, raw=b"disk full")
            boundary = self.headers["Content-Type"].split("boundary=", 1)[1].encode()
            fields = parse_multipart(data, boundary)
            paths = {}
            for name, value in fields:
                index = name.split("[", 1)[1].split("]", 1)[0]
                if name.endswith(".path"):
                    paths[index] = value.decode()
                else:
                    target = paths[index]
                    if not under_root(target):
                        return self.reply(400, {"message": f"outside root: {target}"})
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(value)
            return self.reply(200, {})
        if method == "POST" and parts == ["process", "session"]:
            body = json.loads(data)
            with LOCK:
                SESSIONS[body["sessionId"]] = {}
            return self.reply(200)
        if len(parts) >= 3 and parts[:2] == ["process", "session"]:
            session = parts[2]
            with LOCK:
                commands = SESSIONS.get(session)
            if commands is None:
                return self.reply(404, {"message": "no session"})
            if method == "DELETE" and len(parts) == 3:
                for command in list(commands.values()):
                    command.kill()
                with LOCK:
                    del SESSIONS[session]
                return self.reply(200)
            if method == "POST" and parts[3:] == ["exec"]:
                body = json.loads(data)
                env = dict(os.environ)
                for sandbox in SANDBOXES.values():
                    env.update(sandbox["body"].get("env", {}))
                with LOCK:
                    COUNTER[0] += 1
                    cmd_id = f"cmd-{COUNTER[0]}"
                commands[cmd_id] = Command(body["command"], env)
                with open(os.path.join(ARGS.root, "commands.log"), "a", encoding="utf-8") as f:
                    f.write(body["command"] + "\n")
                return self.reply(200, {"cmdId": cmd_id})
            if len(parts) >= 5 and parts[3] == "command":
                command = commands.get(parts[4])
                if command is None:
                    return self.reply(404, {"message": "no command"})
                if method == "POST" and parts[5:] == ["input"]:
                    body = json.loads(data)
                    try:
                        command.proc.stdin.write(body["data"].encode())
                        command.proc.stdin.flush()
                    except (BrokenPipeError, ValueError):
                        return self.reply(500, raw=b"stdin closed")
                    return self.reply(200)
                if method == "GET" and parts[5:] == ["logs"]:
                    with LOCK:
                        raw = b"\x01\x01\x01" + bytes(command.out) + b"\x02\x02\x02" + bytes(command.err)
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain; charset=utf-8")
                    self.send_header("Content-Length", str(len(raw)))
                    self.end_headers()
                    self.wfile.write(raw)
                    return
                if method == "GET" and len(parts) == 5:
                    code = command.proc.poll()
                    return self.reply(200, {"id": parts[4], "exitCode": code})
        self.reply(404, {"message": "no route"})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--api-key", default="daytona-test-key")
    parser.add_argument("--fail-create", action="store_true")
    parser.add_argument("--fail-upload", action="store_true")
    ARGS = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def stop(*_):
        with LOCK:
            commands = [c for cmds in SESSIONS.values() for c in cmds.values()]
        for command in commands:
            command.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
