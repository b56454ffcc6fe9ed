#!/usr/bin/env python3
"""A scriptable task container for tests and end-to-end runs.

Standard library only. Serves every task-container route with built-in,
deterministic answers, and lets a test replace any answer, slow it down, fail
it, or drop the connection, through a scenario file or control routes.

Command line
    fake_task_container.py [--host 127.0.0.1] [--port 0] [--scenario FILE]
                           [--defer-listen] [--exit-on-stdin-close] [--verbose]

    --port 0 (the default) takes an ephemeral port. The first line on standard
    output is one JSON object:
        {"event": "bound", "host": "127.0.0.1", "port": 40123,
         "url": "http://127.0.0.1:40123", "listening": true}
    With --defer-listen the socket is bound (so the port is reserved) but does
    not listen: connections are refused, and "listening" is false. The fake
    starts listening when it reads the line "listen" on standard input, then
    prints {"event": "listening", ...} with the same fields. SIGTERM and
    SIGINT end it cleanly; so does POST /__control/shutdown, and, with
    --exit-on-stdin-close, the end of standard input (so a fake whose parent
    dies does not outlive it).

Contract routes and their built-in answers
    GET  /health                   {"status": "ok"}
    GET  /metadata                 state "metadata" (a valid GEPA v2 contract)
    GET  /task_info                state "task_info"
    GET  /program                  state "program" (a valid prompt program)
    GET  /taskset                  state "taskset"
    POST /taskset/tasks            {"tasks": [...], "metadata": {}}: the rows of
                                   state "tasks"[split] whose identity is in
                                   "task_ids", in the order asked for (unknown
                                   ids are left out)
    POST /rollout                  a finished rollout answer; with
                                   "submission_mode": "async" in the request,
                                   {"rollout_id", "status": "queued",
                                   "submission_mode": "async"} instead
    GET  /rollouts/{id}            the rollout's answer once it has finished,
                                   else {"rollout_id", "status"}
    GET  /rollouts/{id}/state      {"rollout_id", "status", "polls"}; each poll
                                   of an asynchronous rollout counts, and after
                                   state "async"."polls_until_done" polls it
                                   reaches "final_status" (null: never)
    POST /rollouts/{id}/terminate  {"rollout_id", "status": "terminated",
                                   "reason"}; the reason is kept on the rollout
    Rollout ids are one percent-encoded path segment; an unknown id is a 404.
    Any other route is a 404 {"error": "route not found: METHOD PATH"}.

    A rollout's reward: state "rollout"."rewards"[task identity] when set, else
    "default_reward", plus for every entry of "keyword_rewards" whose keyword
    occurs in a text of the request's "candidate" object that bonus; capped to
    [0, 1]. The task identity follows the system's rule (the first of
    "task_id", "task_instance_id", "example_id", "id" that is a number or a
    non-blank text) applied to the request's "task" object, else the request.
    A text "rollout_id" in the request is used as the rollout's id. Members of
    "rollout"."extra_fields" are added to every finished answer.

    Blips: state "blips" is a list of {"task_id", "rollout" (default 1),
    "detail", "http_status" (optional)}: the rollout-th rollout of that task
    identity (counted from the start or the last reset, whatever its
    candidate) fails once: a synchronous one answers {"rollout_id", "status":
    "failed", "detail"}, an asynchronous one answers that state at its first
    poll and stays failed. With "http_status" the submission itself is
    answered with that status and {"error": detail} instead. Members of
    "usage" in a blip are the failed answer's "usage" (what the try spent
    upstream before it failed).

Scripts
    A script is a list of steps for one route key "METHOD /path"; the path may
    use "{id}" for a rollout id ("GET /rollouts/{id}/state"). A key with the
    literal id ("GET /rollouts/r1/state") is looked up first. Steps are used
    up in order; when none is left the built-in answer applies again. A step:
        {"status": 200, "json": VALUE}    answer VALUE as JSON (status default 200)
        {"status": 503, "body": "TEXT"}   answer a raw text body
        {"body_base64": "..."}            answer these exact bytes (text/plain
                                          without a charset unless a
                                          "Content-Type" header is given)
        {"headers": {"name": "value"}}    extra answer headers
        {"delay_ms": 500}                 wait first (with any other step)
        {"action": "default"}             the built-in answer (after any delay)
        {"answer_first": true}            with a delay and the built-in answer:
                                          the answer is worked out as the request
                                          arrives and sent when the delay, counted
                                          from its arrival, is over (a timing
                                          bench's container: its own work is not
                                          added to the delay, and answers due at
                                          once do not queue behind each other)
        {"action": "drop_before_headers"} read the request, close without answering
        {"action": "drop_after_headers", "status": 200, "partial_body": "{\\"a\\"",
         "declared_length": 100}          send the status, headers and a partial
                                          body, then close
        {"action": "endless_body", "status": 200}
                                          send the status and headers without a
                                          length, then body bytes until the client
                                          closes (at most 1 GiB), then close
        {"times": 3}                      use the step this many times (default 1)
        {"sticky": true}                  never use the step up

Control routes (never logged)
    GET  /__control/health         {"status": "ok"}
    POST /__control/script         {"routes": {KEY: [STEP, ...]}, "replace": false}
                                   appends steps (replace: the route's steps first
                                   cleared); a bare step in place of a list is one step
    GET  /__control/script         the steps still waiting, per route key
    POST /__control/state          merges the given top-level keys into the state
    GET  /__control/state          the whole state
    GET  /__control/requests       {"requests": [{"seq", "method", "path",
                                   "raw_path", "query", "headers", "header_list",
                                   "body", "json"}]}: every contract-route request
                                   so far, oldest first; "path" is the decoded
                                   path, header names are lower-case ("headers"
                                   keeps the last value of a repeated name,
                                   "header_list" every [name, value] pair), "body"
                                   is the raw text and "json" its parsed value
                                   (null when it does not parse); "began" and
                                   "ended" are the wall-clock seconds (Unix
                                   time) at which the fake took it up and was
                                   done answering it ("ended" null until then),
                                   "status" the status it answered (absent
                                   until then)
    POST /__control/requests/clear empties the request log and the
                                   concurrency counts
    GET  /__control/concurrency    {"in_flight", "max_in_flight"}: contract
                                   requests being answered now, and the most
                                   seen at once since the last clear
    GET  /__control/rollouts       {"rollouts": {id: {"status", "polls",
                                   "async", "reason", "request", "response"}}}
    POST /__control/hold           {"task_ids": [...], "after": N}: a POST
                                   /rollout of one of these task identities
                                   that arrives from now on, past the first N
                                   of it (default 0), is held (in flight,
                                   unanswered) until it is released
    POST /__control/release        {"task_ids": [...]}: those are held no more
                                   and the ones waiting are answered; without
                                   "task_ids", every hold ends
    GET  /__control/held           {"held": [...]}: the task identities of the
                                   rollouts held now, one per request, sorted
    POST /__control/reset          back to the scenario's state and script; log
                                   and rollouts cleared
    POST /__control/shutdown       answers, then stops the fake

Scenario file
    {"state": {...}, "routes": {KEY: [STEP, ...]}}: the state keys replace the
    built-in ones, the routes are the initial script.
"""

import argparse
import asyncio
import base64
import copy
import email.utils
import gc
import http
import json
import os
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse

GEPA_CONTRACT_VERSION = "quarn_radizarari.gepa.v2"
TERMINAL_STATUSES = {"completed", "succeeded", "failed", "error", "cancelled", "terminated"}


def default_state():
    seed_prompt = "You are a careful assistant. Answer the question."
    return {
        "metadata": {
            "runtime": {"name": "fake_task_container", "version": "1"},
            "capabilities": {"async_rollouts": True},
            "metadata": {
                "optimizer_contracts": {
                    "gepa": {
                        "version": GEPA_CONTRACT_VERSION,
                        "program_route": "/program",
                        "taskset_route": "/taskset",
                        "taskset_tasks_route": "/taskset/tasks",
                        "rollout_route": "/rollout",
                        "trace_route": None,
                    }
                }
            },
        },
        "task_info": {"task_id": "fake_task", "description": "Answer short questions."},
        "program": {
            "version": "prompt_program.v1",
            "program_id": "fake_program",
            "modules": [
                {
                    "module_id": "system",
                    "role": "system",
                    "content": seed_prompt,
                    "mutable": True,
                    "candidate_field": "system_prompt",
                    "template_variables": [],
                    "metadata": {},
                }
            ],
            "target_modules": [
                {
                    "module_id": "system",
                    "candidate_field": "system_prompt",
                    "objective": "reward",
                    "metadata": {},
                }
            ],
            "seed_candidate": {"system_prompt": seed_prompt},
            "rollout_overlay_schema": {"candidate_fields": ["system_prompt"]},
            "metadata": {"task_id": "fake_task"},
        },
        "taskset": {
            "taskset_id": "fake_taskset",
            "splits": {"train": {"size": 4}, "heldout": {"size": 2}},
            "labels": ["fake"],
            "source": "fake_task_container",
            "metadata": {},
        },
        "tasks": {
            "train": [{"task_id": f"train-{i}", "question": f"What is {i} + {i}?"} for i in range(4)],
            "heldout": [
                {"task_id": f"heldout-{i}", "question": f"What is {i} * {i}?"} for i in range(2)
            ],
        },
        "rollout": {
            "default_reward": 0.5,
            "rewards": {},
            "keyword_rewards": {"step by step": 0.25, "concise": 0.1},
            "extra_fields": {},
        },
        "async": {"polls_until_done": 1, "final_status": "completed"},
    }


def task_identity(value):
    if not isinstance(value, dict):
        return None
    for key in ("task_id", "task_instance_id", "example_id", "id"):
        if key not in value:
            continue
        item = value[key]
        if isinstance(item, bool):
            continue
        if isinstance(item, (int, float)):
            return json.dumps(item)
        if isinstance(item, str) and item.strip():
            return item.strip()
    return None


class Fake:
    verbose = False

    def __init__(self, scenario):
        self.stop = None  # set: the server stops
        self.scenario = scenario
        self.in_flight = 0
        self.max_in_flight = 0
        # Task identity -> the asyncio.Event its held rollouts wait for, and
        # how many of its rollouts still pass before the hold takes them.
        self.holds = {}
        self.hold_passes = {}
        self.held = []
        self.reset()

    def reset(self):
        state = default_state()
        state.update(copy.deepcopy(self.scenario.get("state", {})))
        self.state = state
        self.script = {}
        self.add_script(copy.deepcopy(self.scenario.get("routes", {})), replace=True)
        self.requests = []
        self.rollouts = {}
        self.rollout_counter = 0
        self.task_rollouts = {}

    def add_script(self, routes, replace):
        for key, steps in routes.items():
            if isinstance(steps, dict):
                steps = [steps]
            if replace or key not in self.script:
                self.script[key] = []
            for step in steps:
                step = dict(step)
                step["_left"] = int(step.get("times", 1))
                self.script[key].append(step)

    def next_step(self, keys):
        for key in keys:
            steps = self.script.get(key)
            while steps:
                step = steps[0]
                if step.get("sticky"):
                    return step
                if step["_left"] <= 0:
                    steps.pop(0)
                    continue
                step["_left"] -= 1
                if step["_left"] <= 0:
                    steps.pop(0)
                return step
        return None

    def pending_script(self):
        return {
            key: [{k: v for k, v in step.items() if k != "_left"} | {"times": step["_left"]}
                  for step in steps]
            for key, steps in self.script.items()
            if steps
        }

    # ---- built-in answers ----

    def reward_for(self, request):
        settings = self.state.get("rollout", {})
        task = request.get("task") if isinstance(request.get("task"), dict) else request
        identity = task_identity(task)
        rewards = settings.get("rewards", {})
        reward = rewards.get(identity, settings.get("default_reward", 0.5))
        candidate = request.get("candidate")
        texts = [v for v in candidate.values() if isinstance(v, str)] if isinstance(candidate, dict) else []
        for keyword, bonus in settings.get("keyword_rewards", {}).items():
            if any(keyword in text for text in texts):
                reward += bonus
        return max(0.0, min(1.0, float(reward))), identity

    def finished_response(self, rollout_id, request, status):
        reward, identity = self.reward_for(request)
        response = {
            "rollout_id": rollout_id,
            "trace_correlation_id": f"trace-{rollout_id}",
            "status": status,
            "reward_info": {"outcome_reward": reward, "score": reward, "metrics": {}},
            "summary": {"outcome_reward": reward},
            "trace": {
                "event_history": [
                    {"type": "llm_request", "call_site_id": "answer"},
                    {"type": "tool_call", "call_site_id": "lookup"},
                ]
            },
            "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20},
            "metadata": {},
        }
        if identity is not None:
            response["task_id"] = identity
        response.update(copy.deepcopy(self.state.get("rollout", {}).get("extra_fields", {})))
        return response

    def blip_for(self, request):
        """The blip this rollout meets, or None; counts it."""
        task = request.get("task") if isinstance(request.get("task"), dict) else request
        identity = task_identity(task)
        count = self.task_rollouts.get(identity, 0) + 1
        self.task_rollouts[identity] = count
        for blip in self.state.get("blips", []):
            if blip.get("task_id") == identity and int(blip.get("rollout", 1)) == count:
                return {"detail": blip.get("detail", "upstream model answered 503; try again"),
                        "http_status": blip.get("http_status"), "usage": blip.get("usage")}
        return None

    @staticmethod
    def failed_answer(rollout_id, blip):
        answer = {"rollout_id": rollout_id, "status": "failed", "detail": blip["detail"]}
        if blip.get("usage") is not None:
            answer["usage"] = copy.deepcopy(blip["usage"])
        return answer

    def new_rollout_id(self, request):
        given = request.get("rollout_id")
        if isinstance(given, str) and given.strip():
            return given
        self.rollout_counter += 1
        return f"fake-rollout-{self.rollout_counter}"

    def builtin(self, method, segments, body_json):
        """Returns (status, value) for a contract route."""
        path = "/" + "/".join(segments)
        if method == "GET" and segments == ["health"]:
            return 200, {"status": "ok"}
        if method == "GET" and segments == ["metadata"]:
            return 200, self.state["metadata"]
        if method == "GET" and segments == ["task_info"]:
            return 200, self.state["task_info"]
        if method == "GET" and segments == ["program"]:
            return 200, self.state["program"]
        if method == "GET" and segments == ["taskset"]:
            return 200, self.state["taskset"]
        if method == "POST" and segments == ["taskset", "tasks"]:
            request = body_json if isinstance(body_json, dict) else {}
            rows = self.state.get("tasks", {}).get(request.get("split"), [])
            by_identity = {task_identity(row): row for row in rows}
            wanted = request.get("task_ids") or []
            return 200, {"tasks": [by_identity[i] for i in wanted if i in by_identity], "metadata": {}}
        if method == "POST" and segments == ["rollout"]:
            request = body_json if isinstance(body_json, dict) else {}
            rollout_id = self.new_rollout_id(request)
            is_async = request.get("submission_mode") == "async"
            blip = self.blip_for(request)
            if blip is not None and blip["http_status"] is not None:
                return int(blip["http_status"]), {"error": blip["detail"]}
            record = {"status": "queued" if is_async else "completed", "polls": 0,
                      "async": is_async, "reason": None, "request": request, "response": None,
                      "blip": blip}
            if not is_async and record["blip"] is not None:
                record["status"] = "failed"
                record["response"] = self.failed_answer(rollout_id, blip)
            elif not is_async:
                record["response"] = self.finished_response(rollout_id, request, "completed")
            self.rollouts[rollout_id] = record
            if is_async:
                return 200, {"rollout_id": rollout_id, "status": "queued", "submission_mode": "async"}
            return 200, record["response"]
        if len(segments) >= 2 and segments[0] == "rollouts":
            rollout_id = segments[1]
            record = self.rollouts.get(rollout_id)
            rest = segments[2:]
            if record is None:
                return 404, {"error": f"unknown rollout: {rollout_id}"}
            if method == "GET" and rest == ["state"]:
                if record["status"] not in TERMINAL_STATUSES and record.get("blip") is not None:
                    record["polls"] += 1
                    record["status"] = "failed"
                    record["response"] = self.failed_answer(rollout_id, record["blip"])
                if record["status"] == "failed" and record.get("blip") is not None:
                    return 200, {**self.failed_answer(rollout_id, record["blip"]),
                                 "polls": record["polls"]}
                if record["status"] not in TERMINAL_STATUSES:
                    record["polls"] += 1
                    settings = self.state.get("async", {})
                    until = settings.get("polls_until_done")
                    if until is not None and record["polls"] >= int(until):
                        final = settings.get("final_status", "completed")
                        record["status"] = final
                        record["response"] = self.finished_response(rollout_id, record["request"], final)
                    else:
                        record["status"] = "running"
                return 200, {"rollout_id": rollout_id, "status": record["status"], "polls": record["polls"]}
            if method == "GET" and not rest:
                if record["response"] is not None:
                    return 200, record["response"]
                return 200, {"rollout_id": rollout_id, "status": record["status"]}
            if method == "POST" and rest == ["terminate"]:
                reason = body_json.get("reason") if isinstance(body_json, dict) else None
                record["status"] = "terminated"
                record["reason"] = reason
                return 200, {"rollout_id": rollout_id, "status": "terminated", "reason": reason}
        return 404, {"error": f"route not found: {method} {path}"}


FAKE = None

# Answers of one event loop: every request is handled on the loop's thread,
# and a scripted delay waits without holding a thread. With a thread per
# connection, many connections answering at once queue for the interpreter
# lock, and that queueing would be measured as the client's time.
SERVER_VERSION = f"fake_task_container/1 Python/{sys.version.split()[0]}"
MAX_HEAD_BYTES = 1 << 20  # request line and headers together
REASONS = {status.value: status.phrase for status in http.HTTPStatus}


_DATE = [None, ""]


def http_date():
    """The Date header's text, formatted once a second."""
    now = int(time.time())
    if _DATE[0] != now:
        _DATE[0], _DATE[1] = now, email.utils.formatdate(now, usegmt=True)
    return _DATE[1]


class Request:
    """One parsed request: method, target, version and headers as sent."""

    def __init__(self, method, target, version, header_list):
        self.method = method
        self.path = target
        self.version = version
        self.header_list = header_list  # [(name as sent, value)]
        # Lower-cased names; a repeated name keeps its last value.
        self.headers = {name.lower(): value for name, value in header_list}

    def header(self, name, default=""):
        return self.headers.get(name.lower(), default)


def parse_head(head):
    """The request line and header block, or None when they are malformed."""
    lines = head.decode("iso-8859-1").split("\r\n")
    words = lines[0].split()
    if len(words) != 3 or not words[2].startswith("HTTP/"):
        return None
    header_list = []
    for line in lines[1:]:
        if not line:
            continue
        if line[0] in " \t" and header_list:
            # An obsolete folded line continues the header before it.
            name, value = header_list[-1]
            header_list[-1] = (name, value + line)
            continue
        name, colon, value = line.partition(":")
        if not colon:
            continue
        header_list.append((name, value.lstrip(" \t")))
    return Request(words[0], words[1], words[2], header_list)


class Prepared:
    """An answer worked out before its delay is over."""

    def __init__(self, status, body, headers):
        self.status, self.body, self.headers = status, body, headers


class Exchange:
    """The answering side of one request on a connection."""

    def __init__(self, request, connection, arrived):
        self.request = request
        # The loop's time when the request's last byte was read.
        self.arrived = arrived
        self.writer = connection
        self.path = request.path
        self.keep_alive = self.wants_keep_alive()
        self.answered = False
        # This exchange's entry in the request log, once it is logged.
        self.logged = None

    def wants_keep_alive(self):
        connection = self.request.header("Connection").lower()
        if self.request.version == "HTTP/1.0":
            return connection == "keep-alive"
        return connection != "close"

    def log(self, status, size="-"):
        if Fake.verbose:
            request_line = f"{self.request.method} {self.request.path} {self.request.version}"
            sys.stderr.write(f'fake_task_container: "{request_line}" {status} {size}\n')

    def head_bytes(self, status, headers):
        lines = [f"HTTP/1.1 {status} {REASONS.get(status, '')}",
                 f"Server: {SERVER_VERSION}",
                 f"Date: {http_date()}"]
        for name, value in headers:
            lines.append(f"{name}: {value}")
            if name.lower() == "connection":
                if value.lower() == "close":
                    self.keep_alive = False
                elif value.lower() == "keep-alive":
                    self.keep_alive = True
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "strict")

    async def answer(self, status, body, headers=None, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        # A "Content-Type" among the step's headers replaces the default one.
        for name, value in (headers or {}).items():
            if name.lower() == "content-type":
                content_type = value
        head = [("Content-Type", content_type), ("Content-Length", str(len(data)))]
        head += [(name, value) for name, value in (headers or {}).items()
                 if name.lower() != "content-type"]
        self.log(status)
        if self.logged is not None:
            self.logged["status"] = status
        # Status line, headers and body leave in one write.
        self.writer.write(self.head_bytes(status, head) + data)
        self.answered = True

    async def answer_json(self, status, value, headers=None):
        await self.answer(status, json.dumps(value), headers)

    async def drop(self):
        self.keep_alive = False
        self.answered = True

    async def handle(self, raw):
        method = self.request.method
        try:
            split = urllib.parse.urlsplit(self.path)
            raw_path = split.path
            segments = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]
            if segments and segments[0] == "__control":
                await self.control(method, segments[1:], raw)
                return
            await self.contract(method, raw_path, split.query, segments, raw)
        except asyncio.CancelledError:
            raise
        except Exception:  # a broken script must not kill the server
            if not self.answered:
                await self.answer(500, traceback.format_exc(), content_type="text/plain")

    async def contract(self, method, raw_path, query, segments, raw):
        FAKE.in_flight += 1
        FAKE.max_in_flight = max(FAKE.max_in_flight, FAKE.in_flight)
        try:
            await self.contract_counted(method, raw_path, query, segments, raw)
        finally:
            FAKE.in_flight -= 1
            if self.logged is not None:
                self.logged["ended"] = time.time()

    async def contract_counted(self, method, raw_path, query, segments, raw):
        text = raw.decode("utf-8", errors="replace")
        try:
            body_json = json.loads(text) if text.strip() else None
        except ValueError:
            body_json = None
        keys = [f"{method} {raw_path}"]
        if len(segments) >= 2 and segments[0] == "rollouts":
            keys.append(method + " /" + "/".join(["rollouts", "{id}"] + segments[2:]))
        header_list = self.request.header_list
        self.logged = {
            "seq": len(FAKE.requests) + 1,
            "method": method,
            "path": "/" + "/".join(segments),
            "raw_path": raw_path,
            "query": query,
            "headers": dict(self.request.headers),
            "header_list": [[k.lower(), v] for k, v in header_list],
            "body": text,
            "json": body_json,
            # Taken up when its last byte was read (a delay is counted from
            # then), not when this entry is made a little later.
            "began": time.time() - max(0.0, asyncio.get_running_loop().time() - self.arrived),
            "ended": None,
        }
        FAKE.requests.append(self.logged)
        # The log is kept for the whole run. Left to the collector, every
        # full collection walked all of it: once it held thousands of
        # requests, answers stalled for tens of milliseconds at a time.
        # Frozen, the entries logged so far are not walked again.
        if len(FAKE.requests) % 1000 == 0:
            gc.freeze()
        if method == "POST" and segments == ["rollout"] and FAKE.holds \
                and isinstance(body_json, dict):
            task = body_json.get("task") if isinstance(body_json.get("task"), dict) else body_json
            hold = FAKE.holds.get(task_identity(task))
            if hold is not None and FAKE.hold_passes.get(task_identity(task), 0) > 0:
                FAKE.hold_passes[task_identity(task)] -= 1
                hold = None
            if hold is not None:
                identity = task_identity(task)
                FAKE.held.append(identity)
                try:
                    await hold.wait()
                finally:
                    FAKE.held.remove(identity)
        step = FAKE.next_step(keys)
        # Steps are never changed after they are scripted, only their use count.
        step = dict(step) if step is not None else None
        answers = ("json", "body", "body_base64")
        action = (step or {}).get("action", "default" if not step or
                                  not any(key in step for key in answers) else "respond")
        headers = (step or {}).get("headers", {})
        if step and step.get("delay_ms") and step.get("answer_first") and action == "default":
            due = self.arrived + float(step["delay_ms"]) / 1000.0
            status, value = FAKE.builtin(method, segments, body_json)
            if "status" in step:
                status = int(step["status"])
            prepared = Prepared(status, json.dumps(value), headers)
            await asyncio.sleep(max(0.0, due - asyncio.get_running_loop().time()))
            await self.answer(prepared.status, prepared.body, prepared.headers)
            return
        if step and step.get("delay_ms"):
            await asyncio.sleep(float(step["delay_ms"]) / 1000.0)
        if action == "drop_before_headers":
            await self.drop()
            return
        if action == "drop_after_headers":
            partial = step.get("partial_body", "").encode("utf-8")
            status = int(step.get("status", 200))
            declared = str(int(step.get("declared_length", len(partial) + 100)))
            self.log(status)
            self.writer.write(self.head_bytes(status, [("Content-Type", "application/json"),
                                                       ("Content-Length", declared)]) + partial)
            await self.drop()
            return
        if action == "endless_body":
            status = int(step.get("status", 200))
            self.log(status)
            self.writer.write(self.head_bytes(status, [("Content-Type", "application/json"),
                                                       ("Connection", "close")]))
            chunk = b"[" + b"0," * 32767 + b"0"
            connection = self.writer
            sent = 0
            while sent < (1 << 30) and not connection.closed:
                connection.write(chunk)
                sent += len(chunk)
                # Held back while the client reads, so the fake's own memory
                # stays small; the client closing ends it.
                while (not connection.closed
                       and connection.transport.get_write_buffer_size() > (1 << 20)):
                    await asyncio.sleep(0.001)
            await self.drop()
            return
        if action == "respond":
            status = int(step.get("status", 200))
            if "json" in step:
                await self.answer_json(status, step["json"], headers)
            elif "body_base64" in step:
                await self.answer(status, base64.b64decode(step["body_base64"]), headers, "text/plain")
            else:
                await self.answer(status, step["body"], headers, "text/plain; charset=utf-8")
            return
        status, value = FAKE.builtin(method, segments, body_json)
        if step and "status" in step:
            status = int(step["status"])
        await self.answer_json(status, value, headers)

    async def control(self, method, segments, raw):
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError as failure:
            await self.answer_json(400, {"error": f"control body is not JSON: {failure}"})
            return
        route = (method, "/".join(segments))
        stopping = False
        if route == ("GET", "health"):
            result = {"status": "ok"}
        elif route == ("POST", "script"):
            FAKE.add_script(body.get("routes", {}), bool(body.get("replace", False)))
            result = {"script": FAKE.pending_script()}
        elif route == ("GET", "script"):
            result = {"script": FAKE.pending_script()}
        elif route == ("POST", "state"):
            FAKE.state.update(copy.deepcopy(body))
            result = {"state": FAKE.state}
        elif route == ("GET", "state"):
            result = {"state": FAKE.state}
        elif route == ("GET", "requests"):
            result = {"requests": FAKE.requests}
        elif route == ("POST", "requests/clear"):
            FAKE.requests = []
            FAKE.max_in_flight = FAKE.in_flight
            result = {"requests": []}
        elif route == ("GET", "concurrency"):
            result = {"in_flight": FAKE.in_flight, "max_in_flight": FAKE.max_in_flight}
        elif route == ("GET", "rollouts"):
            result = {"rollouts": FAKE.rollouts}
        elif route == ("POST", "hold"):
            for identity in body.get("task_ids", []):
                FAKE.holds.setdefault(str(identity), asyncio.Event())
                FAKE.hold_passes[str(identity)] = int(body.get("after", 0))
            result = {"holding": sorted(FAKE.holds)}
        elif route == ("POST", "release"):
            released = body.get("task_ids", list(FAKE.holds))
            for identity in released:
                FAKE.hold_passes.pop(str(identity), None)
                hold = FAKE.holds.pop(str(identity), None)
                if hold is not None:
                    hold.set()
            result = {"holding": sorted(FAKE.holds)}
        elif route == ("GET", "held"):
            result = {"held": sorted(FAKE.held)}
        elif route == ("POST", "reset"):
            FAKE.reset()
            result = {"status": "reset"}
        elif route == ("POST", "shutdown"):
            result = {"status": "stopping"}
            stopping = True
        else:
            await self.answer_json(404, {"error": f"unknown control route: {method} /__control/{route[1]}"})
            return
        await self.answer(200, json.dumps(result))
        # Only once the answer is out: the process ends soon after the server stops.
        if stopping:
            FAKE.stop.set()


class Connection(asyncio.Protocol):
    """One client connection: a request is parsed once all its bytes are in,
    and the requests of a connection are answered one after another."""

    def __init__(self):
        self.transport = None
        self.buffer = bytearray()
        self.busy = False
        self.closed = False
        self.continued = False
        self.task = None

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            # Without TCP_NODELAY an answer on a kept-alive connection may
            # wait for the client's delayed ACK (about 40 ms), which would be
            # measured as the client's time.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def connection_lost(self, exc):
        self.closed = True

    def data_received(self, data):
        self.buffer += data
        if not self.busy:
            self.next_request()

    def write(self, data):
        if not self.closed:
            self.transport.write(data)

    def close(self):
        """Sends what is written, then closes (the client reads the end)."""
        self.closed = True
        self.transport.close()

    def next_request(self):
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                self.write(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                           b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                self.close()
            return
        request = parse_head(bytes(self.buffer[:end + 4]))
        if request is None:
            self.write(b"HTTP/1.1 400 Bad Request\r\n"
                       b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            self.close()
            return
        try:
            length = max(0, int(request.header("Content-Length") or "0"))
        except ValueError:
            length = 0
        if len(self.buffer) < end + 4 + length:
            if (not self.continued and request.version != "HTTP/1.0"
                    and request.header("Expect").lower() == "100-continue"):
                self.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.continued = True
            return
        raw = bytes(self.buffer[end + 4:end + 4 + length])
        del self.buffer[:end + 4 + length]
        self.continued = False
        self.busy = True
        loop = asyncio.get_running_loop()
        self.task = loop.create_task(self.serve(request, raw, loop.time()))

    async def serve(self, request, raw, arrived):
        exchange = Exchange(request, self, arrived)
        try:
            if request.method not in ("GET", "POST", "PUT", "DELETE"):
                await exchange.answer(501, json.dumps({"error": f"unsupported method: {request.method}"}))
            else:
                await exchange.handle(raw)
        except asyncio.CancelledError:
            # The server stops while this request waits or is answered.
            self.close()
            return
        if self.closed or not exchange.keep_alive:
            self.close()
            return
        self.busy = False
        self.next_request()


def main():
    global FAKE
    parser = argparse.ArgumentParser(description="Scriptable fake task container.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario")
    parser.add_argument("--defer-listen", action="store_true")
    parser.add_argument("--exit-on-stdin-close", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as handle:
            scenario = json.load(handle)
    Fake.verbose = args.verbose
    asyncio.run(serve(args, scenario))


async def serve(args, scenario):
    global FAKE
    loop = asyncio.get_running_loop()
    FAKE = Fake(scenario)
    FAKE.stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, FAKE.stop.set)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    host, port = sock.getsockname()[:2]

    def announce(event, listening):
        line = {"event": event, "host": host, "port": port,
                "url": f"http://{host}:{port}", "listening": listening}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()

    listen_requested = asyncio.Event()
    stdin_closed = asyncio.Event()

    def watch_stdin():
        for line in sys.stdin:
            if line.strip() == "listen":
                loop.call_soon_threadsafe(listen_requested.set)
        loop.call_soon_threadsafe(stdin_closed.set)
        if args.exit_on_stdin_close:
            os.kill(os.getpid(), signal.SIGTERM)

    if args.defer_listen or args.exit_on_stdin_close:
        threading.Thread(target=watch_stdin, daemon=True).start()

    # Room for a batch of many concurrent rollouts without refused connects.
    server = await loop.create_server(Connection, sock=sock, backlog=256, start_serving=False)
    try:
        if args.defer_listen:
            announce("bound", False)
            waits = [asyncio.ensure_future(event.wait())
                     for event in (listen_requested, stdin_closed, FAKE.stop)]
            await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
            for wait in waits:
                wait.cancel()
            if not listen_requested.is_set():
                return
            await server.start_serving()
            announce("listening", True)
        else:
            await server.start_serving()
            announce("bound", True)
        await FAKE.stop.wait()
    finally:
        server.close()


if __name__ == "__main__":
    main()
