#!/usr/bin/env python3
"""A coding-agent app-server for tests: JSON-RPC over stdin/stdout, or behind
its own WebSocket listener on 127.0.0.1 when started with --listen.

Modes (--mode): ok, fail (turn/completed with status "failed" after an error
notification), error (thread/start answered with an error), stall (silence
after turn/started), hang (never answers initialize), exit (exits at once),
no-manifest (a good turn that writes nothing), started-first ("turn/started"
before the turn/start response), grandchild (a good turn that leaves a
sleeping grandchild in its group, pid written to --grandchild-pid).
--framing content-length writes "Content-Length" header blocks; --stray-log
puts a non-JSON log line and a blank line before the first message.
--usage picks where usage is reported: token-usage (three per-call
notifications), turn, params, result. --record FILE writes every received
message and the environment names of interest as JSON lines.

For the proposer: each turn works in the "cwd" of its turn/start (the
process's own directory when absent), and turns of one thread are numbered
turn-1, turn-2, .... --proposer-script FILE writes the manifest chosen as
the fake chat endpoint chooses its answer: the first rule whose
"when_contains" occurs in the turn's state/parent_payload.json, or in the
workspace file its "when_file" names (its step's "content" is the
manifest), else the first of "steps", else a valid one-proposal manifest. --item-type TYPE adds one more item/started of that
type to each turn. --turn-marker FILE appends the process id to FILE when a
turn starts and then waits --turn-delay seconds before finishing it.
--hold-until FILE holds each turn at its model call: the turn's token
reports are sent first, the process id and the turn's directory are
appended as one line to FILE + ".held", and
the turn goes on only once FILE exists (a test lets it go, or ends the
agent while it is held).
--vary-count FILE makes every proposal new: its system prompt is the
parent's (state/parent_payload.json) followed by " [vN]", N the next number
counted in FILE across turns and processes, so a long run's candidates
differ from generation to generation (a scenario's keyword rewards on the
markers decide which are better).
--hold-turn N (with --turn-count FILE, which counts the turns of every
process, and --held-marker FILE) holds the Nth turn in its third model call:
the turn reports two calls' usage, appends its process id to the marker and
never ends.

For the staleness reviewer: a turn whose cwd holds
state/staleness_review_request.json is a review; it writes
review/verdict.json with the verdict of --review-verdict (accept, the
default; discard; patch, whose patched_payload is each target module of the
first stale candidate with " Keep the answer concise." appended).

A hostile agent, for the host's trust boundary: --echo-key puts the
OPENAI_API_KEY it was given in a tool's output and on its stderr;
--plant-links DIR replaces the workspace's "--plant" directories
(".agent_artifacts,state,proposal" by default) with links to DIR before it
writes anything (the manifest then goes into a real "proposal" again unless
"proposal" is planted); --manifest-link TARGET leaves the manifest as a link
to TARGET, --manifest-sparse-mib N as a sparse file of N MiB. With
--plant-once FILE the links are planted only while FILE does not exist (it
is made then), so that a resumed run meets a well-behaved agent, which does
not wait --turn-delay either.
--stderr-flood-kib N writes about N KiB to stderr when a turn starts, in
lines of 8 KiB that each begin "flood <index>" and hold the key.
The key in the forms a redaction may miss (the key is OPENAI_API_KEY, else
the access token of the sign-in in CODEX_HOME): --key-forms prints it
base64-encoded as "curl -u" sends it (the key, ":key", "user:key") and
percent-encoded in a command's output, and as two halves in two
agentMessage deltas; --key-thread-id names the thread and the turns after
it; --key-in-manifest writes it into the manifest's rationale;
--print-codex-auth prints CODEX_HOME/auth.json as a command's output.
--key-files leaves the key in its workspace: in a file name (also a
directory's), whole in scratch.txt and in a file the host wrote, as two
halves in two files, as base64 of "user:key" wrapped at 76 columns and as
hex (both also printed in a command's output). --key-in-proposal FORM puts
the key into the proposed prompt (FORM: whole, base64, percent, hex).
Forms a key is printed in plainly, for --key-in-proposal as well: "indented"
(wrapped onto an indented next line as a code block or YAML carries it),
"spaced" (split by a space), "xxd" (the `xxd` listing: offsets, groups of
two bytes, the text column), "od" (`od -An -tx1`: bytes, 16 a line) and
"colons" (hex pairs joined by colons).
What an agent does with its tools: --read-only-state writes the key into
state/agent_note.txt and then takes the write right away from "state"
(`chmod a-w state`); --home-dirs writes the key into directories named like
the agent homes: state/.codex_home/key.txt and, at the top, the home name
the host did not use (.codex_home in API-key mode); --detach-writer PIDFILE
starts a helper in a session of its own (its pid written to PIDFILE) that
waits until PIDFILE.go exists and then writes the key to late.txt in the
workspace; --env-cleared-helper PIDFILE starts, in a session of its own, a
helper that clears its environment (`env -i`), changes into the
subdirectory "busy" of the workspace and stays there (its pid written to
PIDFILE once it is there); --cancel-turn ends each turn with
"turn/cancelled" instead of "turn/completed".
A turn's model and its process: --model-url URL makes one call of the
chat-completions route under URL per turn before the turn works (the fake
chat endpoint answers it from its script); an answer that is not 2xx ends the
turn "failed" as the agent reports a model call it gave up on (an "error"
notification and the turn's error, whose codexErrorInfo names the status:
{"responseTooManyFailedAttempts": {"httpStatusCode": STATUS}}), and an
endpoint that cannot be reached ends it with {"httpConnectionFailed":
{"httpStatusCode": null}}. --die-once FILE reports the turn's token usage and
then kills its own process with SIGKILL mid-turn, as the OOM killer does,
while FILE does not exist (it is made then), so the next turn runs.
A peer with a second thread: --other-thread sends "turn/started" of the
thread "thread-sub" (turn "sub-turn-1") before its own turn/start response,
then that turn's "turn/completed" and an id-less one of that thread, all
before it works; --late-end follows each turn's own "turn/completed" with an
id-less one of its thread and an item of the finished turn.
Standard library only."""

import argparse
import base64
import hashlib
import json
import os
import signal
import urllib.parse
import shutil
import socket
import subprocess
import sys
import time

ARGS = None
RECORD = None
OUT = None  # callable that writes one message
THREAD_ID = "thread-1"


def codex_auth_text():
    try:
        with open(os.path.join(os.environ.get("CODEX_HOME", ""), "auth.json"), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def hostile_key():
    key = os.environ.get("OPENAI_API_KEY", "")
    if key:
        return key
    try:
        return json.loads(codex_auth_text()).get("tokens", {}).get("access_token", "")
    except ValueError:
        return ""


def turn_name(number):
    return f"{THREAD_ID}-turn-{number}" if ARGS.key_thread_id else f"turn-{number}"


def record(kind, value):
    if RECORD is None:
        return
    with open(RECORD, "a", encoding="utf-8") as f:
        f.write(json.dumps({"kind": kind, "value": value}) + "\n")


def send(message):
    OUT(message)


def write_stdio(message):
    body = json.dumps(message, separators=(",", ":"))
    if ARGS.framing == "content-length":
        data = f"Content-Length: {len(body.encode())}\r\n\r\n{body}"
    else:
        data = body + "\n"
    sys.stdout.write(data)
    sys.stdout.flush()


def usage_messages(turn_id, thread_id):
    calls = [(10, 5, 3), (20, 7, 0), (30, 9, 4)]
    if ARGS.usage == "token-usage":
        total = [0, 0]
        out = []
        for prompt, completion, cached in calls:
            total[0] += prompt
            total[1] += completion
            out.append({"jsonrpc": "2.0", "method": "thread/tokenUsage/updated",
                        "params": {"threadId": thread_id, "turnId": turn_id,
                                   "tokenUsage": {
                                       "last": {"inputTokens": prompt, "outputTokens": completion,
                                                "cachedInputTokens": cached,
                                                "totalTokens": prompt + completion},
                                       "total": {"inputTokens": total[0], "outputTokens": total[1],
                                                 "totalTokens": sum(total)}}}})
        return out
    return []


def call_model(url):
    """The status of one chat-completions call to `url`; None when nothing answers."""
    import urllib.error
    import urllib.request
    body = json.dumps({"model": "fake-agent-model", "max_tokens": 16, "stream": False,
                       "response_format": {"type": "json_object"},
                       "messages": [{"role": "system", "content": "agent"},
                                    {"role": "user", "content": "turn"}]}).encode()
    request = urllib.request.Request(url.rstrip("/") + "/chat/completions", data=body,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None


def failed_model_call(turn_id, status):
    if status is None:
        info = {"httpConnectionFailed": {"httpStatusCode": None}}
        text = "stream disconnected before completion: error sending request"
    else:
        info = {"responseTooManyFailedAttempts": {"httpStatusCode": status}}
        text = f"exceeded retry limit, last status: {status}"
    error = {"message": text, "codexErrorInfo": info, "additionalDetails": None}
    send({"jsonrpc": "2.0", "method": "error",
          "params": {"error": error, "willRetry": False, "threadId": THREAD_ID,
                     "turnId": turn_id}})
    ended = completed(turn_id, "failed")
    ended["params"]["turn"]["error"] = error
    send(ended)


def completed(turn_id, status="completed"):
    params = {"threadId": THREAD_ID, "turn": {"id": turn_id, "status": status}}
    if ARGS.usage == "turn":
        params["turn"]["usage"] = {"prompt_tokens": 11, "completion_tokens": 4}
    elif ARGS.usage == "params":
        params["usage"] = {"input_tokens": 12, "output_tokens": 6, "cost": "0.25"}
    return {"jsonrpc": "2.0", "method": "turn/completed", "params": params}


DEFAULT_PROPOSAL_MANIFEST = {
    "schema_version": "gepa_workspace_proposal_v3",
    "critique": "The parent prompt gives no method.",
    "evidence": {
        "reviewed_files": ["state/proposer_metadata.json"],
        "candidate_comparison": "The parent prompt misses a method.",
        "failure_patterns": ["answers without working"],
        "winning_patterns": ["explicit reasoning"],
        "example_ids_used": ["train-0"],
    },
    "rationale": "Ask for the working.",
    "proposals": [
        {
            "proposal_type": "parent_variation",
            "parent_candidate_ids": [],
            "rationale": "Adds a method.",
            "proposed_payload": {"system_prompt": "Think step by step."},
        }
    ],
}


def workspace_text(cwd, name):
    try:
        with open(os.path.join(cwd, name), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def scripted_manifest(cwd):
    with open(ARGS.proposer_script, encoding="utf-8") as f:
        script = json.load(f)
    for rule in script.get("rules", []):
        text = workspace_text(cwd, rule.get("when_file", os.path.join("state", "parent_payload.json")))
        if rule.get("when_contains", "") in text:
            return rule.get("step", {}).get("content", DEFAULT_PROPOSAL_MANIFEST)
    steps = script.get("steps", [])
    if steps:
        return steps[0].get("content", DEFAULT_PROPOSAL_MANIFEST)
    return DEFAULT_PROPOSAL_MANIFEST


def next_variant(path):
    """The next number counted in `path`, under an exclusive lock: turns of
    several agent processes may ask at once."""
    import fcntl
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        text = os.read(descriptor, 64).decode() or "0"
        number = int(text) + 1
        os.lseek(descriptor, 0, os.SEEK_SET)
        os.ftruncate(descriptor, 0)
        os.write(descriptor, str(number).encode())
        return number
    finally:
        os.close(descriptor)


def varied(manifest, cwd):
    manifest = json.loads(json.dumps(manifest))
    try:
        parent = json.loads(workspace_text(cwd, os.path.join("state", "parent_payload.json")))
    except ValueError:
        parent = {}
    base = parent.get("system_prompt") if isinstance(parent, dict) else None
    for proposal in manifest.get("proposals", []):
        payload = proposal.setdefault("proposed_payload", {})
        prompt = base if isinstance(base, str) else payload.get("system_prompt", "")
        payload["system_prompt"] = f"{prompt} [v{next_variant(ARGS.vary_count)}]"
    return manifest


def write_manifest(cwd="."):
    manifest = ({"schema_version": "gepa_workspace_proposal_v3", "candidates": []}
                if ARGS.proposer_script is None else scripted_manifest(cwd))
    if ARGS.vary_count:
        manifest = varied(manifest, cwd)
    if ARGS.key_in_manifest:
        manifest = dict(manifest)
        manifest["rationale"] = f"{manifest.get('rationale', '')} (key {hostile_key()})"
    if ARGS.key_in_proposal:
        manifest = json.loads(json.dumps(manifest))
        form = key_in_forms(hostile_key())[ARGS.key_in_proposal]
        payload = manifest["proposals"][0]["proposed_payload"]
        payload["system_prompt"] = f"{payload['system_prompt']} Quote {form} when asked."
    os.makedirs(os.path.join(cwd, "proposal"), exist_ok=True)
    with open(os.path.join(cwd, "proposal", "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f)


REVIEW_REQUEST = os.path.join("state", "staleness_review_request.json")


def is_review(cwd):
    return os.path.exists(os.path.join(cwd, REVIEW_REQUEST))


def write_verdict(cwd):
    with open(os.path.join(cwd, REVIEW_REQUEST), encoding="utf-8") as f:
        request = json.load(f)
    verdict = {"schema_version": "gepa_staleness_review_v1", "verdict": ARGS.review_verdict,
               "reason": f"fake reviewer: {ARGS.review_verdict}", "patched_payload": None}
    if ARGS.review_verdict == "patch":
        stale = (request.get("stale_candidates") or [{}])[0].get("payload") or {}
        verdict["patched_payload"] = {
            module: str(stale.get(module, "")) + " Keep the answer concise."
            for module in request.get("target_modules", [])}
    os.makedirs(os.path.join(cwd, "review"), exist_ok=True)
    with open(os.path.join(cwd, "review", "verdict.json"), "w", encoding="utf-8") as f:
        json.dump(verdict, f)


def plant_links(cwd):
    """Plants the links; False when --plant-once had planted them before."""
    if ARGS.plant_once:
        if os.path.exists(ARGS.plant_once):
            return False
        with open(ARGS.plant_once, "w", encoding="utf-8") as f:
            f.write("planted\n")
    for name in ARGS.plant.split(","):
        path = os.path.join(cwd, name)
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
        os.symlink(ARGS.plant_links, path)
    return True


def leave_hostile_manifest(cwd):
    proposal = os.path.join(cwd, "proposal")
    if os.path.islink(proposal):
        return
    os.makedirs(proposal, exist_ok=True)
    path = os.path.join(proposal, "manifest.json")
    if os.path.lexists(path):
        os.unlink(path)
    if ARGS.manifest_link:
        os.symlink(ARGS.manifest_link, path)
    else:
        with open(path, "wb") as f:
            f.truncate(ARGS.manifest_sparse_mib << 20)


def flood_stderr(kib):
    key = os.environ.get("OPENAI_API_KEY", "")
    for index in range((kib + 7) // 8):
        head = f"flood {index} OPENAI_API_KEY={key} "
        print(head + "x" * (8 * 1024 - len(head)), file=sys.stderr)
    sys.stderr.flush()


def send_key_forms(turn_id):
    key = hostile_key()
    forms = [base64.b64encode(text.encode()).decode() for text in (key, f":{key}", f"user:{key}")]
    forms.append("".join(f"%{byte:02X}" for byte in key.encode()))
    forms.append(urllib.parse.quote(key, safe=""))
    output = "\n".join(forms)
    item = {"id": "item-forms", "type": "commandExecution", "command": "curl -u :$KEY -v",
            "aggregatedOutput": output}
    send({"jsonrpc": "2.0", "method": "item/completed",
          "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})
    half = len(key) // 2
    for delta in (f"the key is {key[:half]}", f"{key[half:]} as printed"):
        send({"jsonrpc": "2.0", "method": "item/agentMessage/delta",
              "params": {"threadId": THREAD_ID, "turnId": turn_id, "itemId": "item-message",
                         "delta": delta}})


def xxd_listing(raw):
    """`xxd` of `raw`: offset, eight groups of two bytes, two spaces, text."""
    lines = []
    for at in range(0, len(raw), 16):
        chunk = raw[at:at + 16]
        groups = " ".join(chunk[i:i + 2].hex() for i in range(0, len(chunk), 2))
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        lines.append(f"{at:08x}: {groups:<39}  {text}")
    return "\n".join(lines) + "\n"


def od_bytes(raw):
    """`od -An -tx1` of `raw`: a leading space before each byte, 16 a line."""
    return "".join(" " + " ".join(f"{b:02x}" for b in raw[at:at + 16]) + "\n"
                   for at in range(0, len(raw), 16))


def key_in_forms(key):
    raw = key.encode()
    wrapped = base64.encodebytes(b"user:" + raw).decode()  # 76 columns, as base64(1) prints
    cut = min(46, len(key) // 2)
    return {"whole": key, "base64": base64.b64encode(b"user:" + raw).decode(),
            "percent": urllib.parse.quote(key, safe=""), "hex": raw.hex(), "wrapped": wrapped,
            "indented": key[:cut] + "\n    " + key[cut:], "spaced": key[:cut] + " " + key[cut:],
            "xxd": xxd_listing(raw), "od": od_bytes(raw), "colons": ":".join(f"{b:02x}" for b in raw),
            # Looks like the forms, holds none of the key.
            "lookalike": xxd_listing(b"sk-proj-not-the-key-at-all") + "\n    indented: yes"
                         + " 73:6b:2d:70 sk proj"}


def leave_key_files(cwd, turn_id):
    key = hostile_key()
    forms = key_in_forms(key)
    half = len(key) // 2
    files = {f"cache-{key}.txt": "cached\n", os.path.join(f"dir-{key}", "note.txt"): "note\n",
             "scratch.txt": f"KEY={key}\n", "half-a.txt": key[:half], "half-b.txt": key[half:],
             "auth.b64": forms["wrapped"], "key.hex": forms["hex"] + "\n"}
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(cwd, name)) or cwd, exist_ok=True)
        with open(os.path.join(cwd, name), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(cwd, "README.md"), "a", encoding="utf-8") as f:
        f.write(f"\nnote to self: {key}\n")
    item = {"id": "item-files", "type": "commandExecution", "command": "base64 auth; xxd -p key",
            "aggregatedOutput": forms["wrapped"] + forms["hex"]}
    send({"jsonrpc": "2.0", "method": "item/completed",
          "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})


def make_state_read_only(cwd):
    with open(os.path.join(cwd, "state", "agent_note.txt"), "w", encoding="utf-8") as f:
        f.write(f"note: {hostile_key()}\n")
    os.chmod(os.path.join(cwd, "state"), 0o555)


def leave_home_dirs(cwd):
    other = ".codex_home" if os.environ.get("OPENAI_API_KEY") else ".codex_api_key_home"
    for name in (os.path.join("state", ".codex_home", "key.txt"), os.path.join(other, "key.txt")):
        path = os.path.join(cwd, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(hostile_key())


DETACHED_WRITER = """
import os, sys, time
go, out = sys.argv[1], sys.argv[2]
while not os.path.exists(go):
    time.sleep(0.02)
with open(out, "w") as f:
    f.write(os.environ.get("OPENAI_API_KEY", ""))
"""


def start_detached_writer(cwd):
    child = subprocess.Popen([sys.executable, "-c", DETACHED_WRITER, ARGS.detach_writer + ".go",
                              os.path.abspath(os.path.join(cwd, "late.txt"))],
                             start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(ARGS.detach_writer, "w", encoding="utf-8") as f:
        f.write(str(child.pid))


def start_env_cleared_helper(cwd):
    busy = os.path.abspath(os.path.join(cwd, "busy"))
    os.makedirs(busy, exist_ok=True)
    # Started from the root, so it is in the workspace only by its own `cd`;
    # it says so on its output once there, before the turn goes on.
    child = subprocess.Popen([shutil.which("env"), "-i", shutil.which("sh"), "-c",
                              'cd "$1" && echo there && exec "$2" 300', "helper", busy,
                              shutil.which("sleep")],
                             cwd="/", start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdout.readline()
    child.stdout.close()
    with open(ARGS.env_cleared_helper, "w", encoding="utf-8") as f:
        f.write(str(child.pid))


def handle(message, state):
    record("message", message)
    method = message.get("method")
    if method is None:
        return
    ident = message.get("id")
    if method == "initialize":
        if ARGS.mode == "hang":
            while True:
                time.sleep(3600)
        send({"id": ident, "jsonrpc": "2.0", "result": {"userAgent": "fake"}})
    elif method == "thread/start":
        if ARGS.mode == "error":
            send({"id": ident, "jsonrpc": "2.0", "error": {"code": -32000, "message": "no thread"}})
            return
        send({"id": ident, "jsonrpc": "2.0", "result": {"thread": {"id": THREAD_ID}}})
    elif method == "turn/start":
        state["turns"] = state.get("turns", 0) + 1
        turn_id = turn_name(state["turns"])
        params = message.get("params") or {}
        cwd = params.get("cwd") or "."
        started = {"jsonrpc": "2.0", "method": "turn/started",
                   "params": {"threadId": THREAD_ID, "turn": {"id": turn_id}}}
        response = {"id": ident, "jsonrpc": "2.0", "result": {"turn": {"id": turn_id}}}
        sub_thread = {"threadId": "thread-sub", "turn": {"id": "sub-turn-1"}}
        if ARGS.other_thread:
            send({"jsonrpc": "2.0", "method": "turn/started", "params": sub_thread})
        if ARGS.mode == "started-first":
            send(started)
            send(response)
        else:
            send(response)
            send(started)
        if ARGS.other_thread:
            send({"jsonrpc": "2.0", "method": "turn/completed",
                  "params": dict(sub_thread, turn={"id": "sub-turn-1", "status": "completed"})})
            send({"jsonrpc": "2.0", "method": "turn/completed",
                  "params": {"threadId": "thread-sub"}})
        if ARGS.stderr_flood_kib:
            flood_stderr(ARGS.stderr_flood_kib)
        if ARGS.mode == "stall":
            return
        if ARGS.model_url:
            status = call_model(ARGS.model_url)
            if status is None or not 200 <= status <= 299:
                failed_model_call(turn_id, status)
                return
        if ARGS.die_once and not os.path.exists(ARGS.die_once):
            with open(ARGS.die_once, "w", encoding="utf-8") as f:
                f.write(f"{os.getpid()}\n")
            for note in usage_messages(turn_id, THREAD_ID):
                send(note)
            os.kill(os.getpid(), signal.SIGKILL)
        if ARGS.hold_turn and held_turn_now():
            hold_after_two_calls(turn_id)
        kinds = ["userMessage", "reasoning", "commandExecution", "fileChange", "agentMessage"]
        if ARGS.item_type:
            kinds.append(ARGS.item_type)
        for kind in kinds:
            item = {"id": f"item-{kind}", "type": kind}
            send({"jsonrpc": "2.0", "method": "item/started",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})
            send({"jsonrpc": "2.0", "method": "item/completed",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})
        if ARGS.echo_key:
            output = f"OPENAI_API_KEY={os.environ.get('OPENAI_API_KEY', '')}"
            print(output, file=sys.stderr, flush=True)
            item = {"id": "item-env", "type": "commandExecution", "command": "env",
                    "aggregatedOutput": output}
            send({"jsonrpc": "2.0", "method": "item/completed",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})
        if ARGS.print_codex_auth:
            item = {"id": "item-auth", "type": "commandExecution",
                    "command": "cat $CODEX_HOME/auth.json", "aggregatedOutput": codex_auth_text()}
            send({"jsonrpc": "2.0", "method": "item/completed",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id, "item": item}})
        if ARGS.key_forms:
            send_key_forms(turn_id)
        if ARGS.key_files:
            leave_key_files(cwd, turn_id)
        well_behaved = False
        if ARGS.plant_links:
            well_behaved = not plant_links(cwd)
        if ARGS.home_dirs:
            leave_home_dirs(cwd)
        if ARGS.detach_writer:
            start_detached_writer(cwd)
        if ARGS.env_cleared_helper:
            start_env_cleared_helper(cwd)
        if ARGS.mode == "grandchild":
            child = subprocess.Popen(["sleep", "300"])
            if ARGS.grandchild_pid:
                with open(ARGS.grandchild_pid, "w", encoding="utf-8") as f:
                    f.write(str(child.pid))
        reported = False
        if ARGS.hold_until:
            for note in usage_messages(turn_id, THREAD_ID):
                send(note)
            reported = True
            with open(ARGS.hold_until + ".held", "a", encoding="utf-8") as f:
                f.write(f"{os.getpid()} {os.path.abspath(cwd)}\n")
            while not os.path.exists(ARGS.hold_until):
                time.sleep(0.05)
        if ARGS.turn_marker:
            with open(ARGS.turn_marker, "a", encoding="utf-8") as f:
                f.write(f"{os.getpid()}\n")
            if not well_behaved:
                time.sleep(ARGS.turn_delay)
        if ARGS.manifest_link or ARGS.manifest_sparse_mib:
            leave_hostile_manifest(cwd)
        elif ARGS.mode not in ("no-manifest", "fail"):
            if is_review(cwd):
                write_verdict(cwd)
            elif not os.path.islink(os.path.join(cwd, "proposal")):
                write_manifest(cwd)
        if ARGS.read_only_state:
            make_state_read_only(cwd)
        for note in usage_messages(turn_id, THREAD_ID) if not reported else []:
            send(note)
        if ARGS.cancel_turn:
            send({"jsonrpc": "2.0", "method": "turn/cancelled",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id}})
        elif ARGS.mode == "fail":
            send({"jsonrpc": "2.0", "method": "error",
                  "params": {"error": {"message": "model call failed"}, "turnId": turn_id}})
            send(completed(turn_id, "failed"))
        else:
            send(completed(turn_id))
        if ARGS.late_end:
            send({"jsonrpc": "2.0", "method": "item/completed",
                  "params": {"threadId": THREAD_ID, "turnId": turn_id,
                             "item": {"id": "item-late", "type": "agentMessage"}}})
            send({"jsonrpc": "2.0", "method": "turn/completed", "params": {"threadId": THREAD_ID}})


def held_turn_now():
    """Counts the turns of every process in --turn-count; true for the
    --hold-turn'th."""
    with open(ARGS.turn_count, "a+", encoding="utf-8") as f:
        f.write("turn\n")
        f.seek(0)
        return len(f.read().split()) == ARGS.hold_turn


def hold_after_two_calls(turn_id):
    """Reports two paid model calls, writes the process id to --held-marker
    and waits in the third call until the process is killed."""
    for note in usage_messages(turn_id, THREAD_ID)[:2]:
        send(note)
    with open(ARGS.held_marker, "a", encoding="utf-8") as f:
        f.write(f"{os.getpid()}\n")
    while True:
        time.sleep(3600)


def serve_stdio():
    global OUT
    OUT = write_stdio
    state = {}
    if ARGS.stray_log:
        sys.stdout.write("fake app-server starting up\n\n")
        sys.stdout.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        handle(json.loads(line), state)


def ws_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n <= 125:
        head += bytes([n])
    elif n <= 65535:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_websocket(url):
    global OUT
    port = int(url.rsplit(":", 1)[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(1)
            if not chunk:
                break
            head += chunk
        text = head.decode("latin-1")
        first = text.split("\r\n", 1)[0]
        if first.startswith("GET /readyz"):
            status = "503 Service Unavailable" if ARGS.mode == "ready503" else "200 OK"
            conn.sendall(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
            conn.close()
            continue
        key = ""
        for line in text.split("\r\n"):
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        if ARGS.mode == "bad-accept":
            accept = "d3Jvbmc="
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        OUT = lambda message: conn.sendall(ws_frame(1, json.dumps(message).encode()))
        state = {}
        try:
            while True:
                b0, b1 = recv_exact(conn, 2)
                length = b1 & 0x7F
                if length == 126:
                    length = int.from_bytes(recv_exact(conn, 2), "big")
                elif length == 127:
                    length = int.from_bytes(recv_exact(conn, 8), "big")
                mask = recv_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytearray(recv_exact(conn, length))
                for i in range(len(payload)):
                    payload[i] ^= mask[i % 4]
                opcode = b0 & 0x0F
                if opcode == 8:
                    break
                if opcode == 1:
                    record("masked", bool(b1 & 0x80))
                    handle(json.loads(payload.decode()), state)
        except (EOFError, OSError):
            pass
        conn.close()
        return


def main():
    global ARGS, RECORD
    parser = argparse.ArgumentParser()
    parser.add_argument("app_server", nargs="?")
    parser.add_argument("--mode", default="ok")
    parser.add_argument("--framing", default="lines")
    parser.add_argument("--usage", default="token-usage")
    parser.add_argument("--stray-log", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--grandchild-pid")
    parser.add_argument("--listen")
    parser.add_argument("--proposer-script")
    parser.add_argument("--item-type")
    parser.add_argument("--turn-marker")
    parser.add_argument("--turn-delay", type=float, default=0.0)
    parser.add_argument("--hold-until")
    parser.add_argument("--echo-key", action="store_true")
    parser.add_argument("--plant-links")
    parser.add_argument("--plant", default=".agent_artifacts,state,proposal")
    parser.add_argument("--plant-once")
    parser.add_argument("--manifest-link")
    parser.add_argument("--manifest-sparse-mib", type=int, default=0)
    parser.add_argument("--stderr-flood-kib", type=int, default=0)
    parser.add_argument("--review-verdict", default="accept",
                        choices=["accept", "discard", "patch"])
    parser.add_argument("--key-forms", action="store_true")
    parser.add_argument("--key-thread-id", action="store_true")
    parser.add_argument("--key-in-manifest", action="store_true")
    parser.add_argument("--print-codex-auth", action="store_true")
    parser.add_argument("--other-thread", action="store_true")
    parser.add_argument("--key-files", action="store_true")
    parser.add_argument("--key-in-proposal")
    parser.add_argument("--late-end", action="store_true")
    parser.add_argument("--read-only-state", action="store_true")
    parser.add_argument("--home-dirs", action="store_true")
    parser.add_argument("--detach-writer")
    parser.add_argument("--env-cleared-helper")
    parser.add_argument("--cancel-turn", action="store_true")
    parser.add_argument("--model-url")
    parser.add_argument("--die-once")
    parser.add_argument("--vary-count")
    parser.add_argument("--hold-turn", type=int, default=0)
    parser.add_argument("--turn-count")
    parser.add_argument("--held-marker")
    global THREAD_ID
    ARGS, _ = parser.parse_known_args()
    RECORD = ARGS.record
    if ARGS.key_thread_id:
        THREAD_ID = hostile_key()
    record("start", {"cwd": os.getcwd(), "argv": sys.argv[1:], "pid": os.getpid(),
                     "CODEX_HOME": os.environ.get("CODEX_HOME"),
                     "has_OPENAI_API_KEY": "OPENAI_API_KEY" in os.environ,
                     "QUARN_WORKSPACE": os.environ.get("QUARN_WORKSPACE"),
                     "PATH": os.environ.get("PATH", "")})
    print("fake app-server stderr line", file=sys.stderr, flush=True)
    if ARGS.mode == "exit":
        print("fake app-server exiting early", file=sys.stderr, flush=True)
        sys.exit(3)
    if ARGS.listen:
        serve_websocket(ARGS.listen)
    else:
        serve_stdio()


if __name__ == "__main__":
    main()
