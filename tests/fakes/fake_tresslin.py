#!/usr/bin/env python3
"""A stand-in for the trace-annotation command.

    fake_tresslin.py run SPEC --actor A --args JSON --out MANIFEST --run-id ID [--model M]

The spec file is a JSON object whose "mode" chooses the behaviour:
    "manifest"        write a manifest with a populated theme registry (default)
    "empty_registry"  write a manifest without any theme registry
    "no_manifest"     exit 0 without writing a manifest
    "fail"            write "stderr_bytes" bytes (default 5000) of "e" to
                      standard error, then exit with "exit_code" (default 2)
    "sleep"           sleep "seconds" (default 30), then write the manifest
    "signal"          kill itself with SIGKILL
Every run writes its argument list to "<MANIFEST>.argv.json" first, so a test
can check the command line.
"""

import json
import os
import signal
import sys
import time


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "run":
        sys.stderr.write("usage: fake_tresslin.py run SPEC ...\n")
        return 64
    spec_path = args[1]
    options = {}
    index = 2
    while index + 1 < len(args):
        options[args[index]] = args[index + 1]
        index += 2
    out = options.get("--out")
    with open(spec_path) as handle:
        spec = json.load(handle)
    if out:
        with open(out + ".argv.json", "w") as handle:
            json.dump(sys.argv[1:], handle)
    mode = spec.get("mode", "manifest")
    trace_dir = json.loads(options.get("--args", "{}")).get("trace_dir", "")
    traces = sorted(os.listdir(trace_dir)) if trace_dir and os.path.isdir(trace_dir) else []
    registry = {
        "headline": "fake annotate over %d traces" % len(traces),
        "themes": [{"theme": "label confusion", "count": len(traces)}],
        "traces": [{"trace_id": name, "blocker": i == 0} for i, name in enumerate(traces)],
    }
    if mode == "fail":
        sys.stderr.write("e" * int(spec.get("stderr_bytes", 5000)))
        sys.stderr.flush()
        return int(spec.get("exit_code", 2))
    if mode == "signal":
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "sleep":
        time.sleep(float(spec.get("seconds", 30)))
    if mode == "no_manifest":
        return 0
    manifest = {"run_id": options.get("--run-id")}
    if mode != "empty_registry":
        manifest["trace"] = {"outputs": {"theme_registry": registry}}
    with open(out, "w") as handle:
        json.dump(manifest, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
