#!/usr/bin/env bash
# Compiles every library source with clang (syntax and semantics only: no
# code, no link), so the code keeps building with the compiler the fuzzing and
# analysis tools need. Reads the flags from build/dev's compile database.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUARN_BUILD_DIR:-build/dev}"
CLANG="${CLANG:-clang++-19}"
if ! command -v "$CLANG" >/dev/null; then
  echo "clang_check: $CLANG not found (apt-get install clang-19)" >&2
  exit 1
fi
[[ -f "$BUILD_DIR/compile_commands.json" ]] || bash scripts/build.sh
PYTHON="${PYTHON:-python3}"
"$PYTHON" - "$BUILD_DIR/compile_commands.json" "$CLANG" "${CLANG_CHECK_JOBS:-$(nproc)}" <<'PY'
import concurrent.futures, json, shlex, subprocess, sys
database, clang, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = []
for entry in json.load(open(database)):
    source = entry["file"]
    # A unity build lists a library's batches (which include its sources) and
    # the files it compiles alone.
    batch = "/Unity/" in source and any(
        f"/CMakeFiles/{target}.dir/" in source
        for target in ("quarn_platform_base", "quarn_optimizer_platform", "quarn_gepa"))
    if not batch and ("/src/" not in source or "/src/python/" in source):
        continue
    words = shlex.split(entry["command"])
    flags = []
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # GCC's precompiled header is of no use to clang: the header is read as text.
        if word in ("-c", "-Winvalid-pch", "-fpch-preprocess") or word.startswith("-fuse-ld"):
            continue
        if word == source or word.endswith(".cpp"):
            continue
        flags.append(word)
    # "-include x.hxx" stays: clang reads the header itself when no PCH of its own exists.
    commands.append((source, [clang, "-fsyntax-only", "-Wno-unknown-warning-option", *flags, source], entry["directory"]))
def check(item):
    source, command, directory = item
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return source, done.returncode, done.stderr
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for source, code, stderr in pool.map(check, commands):
        if code != 0:
            failed += 1
            print(f"clang_check: {source} failed\n{stderr}", file=sys.stderr)
print(f"clang_check: {len(commands) - failed} of {len(commands)} library files compile with {clang}")
sys.exit(1 if failed else 0)
PY
