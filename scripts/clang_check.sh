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
"$PYTHON" - "$BUILD_DIR/compile_commands.json" "$CLANG" "${CLANG_CHECK_JOBS:-$(nproc)}" "$PWD" "$BUILD_DIR" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys
database, clang, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
checkout, build_dir = os.path.realpath(sys.argv[4]), os.path.realpath(sys.argv[5])
LIBRARIES = ("quarn_platform_base", "quarn_optimizer_platform", "quarn_gepa")
commands = []
for entry in json.load(open(database)):
    source = entry["file"]
    # Paths are judged relative to the checkout, so a checkout that lies under
    # a folder named "src" selects nothing more.
    path = os.path.realpath(os.path.join(entry["directory"], source))
    relative = os.path.relpath(path, checkout)
    in_build = os.path.commonpath([path, build_dir]) == build_dir
    # A unity build lists a library's batches (which include its sources) and
    # the files it compiles alone.
    batch = in_build and "/Unity/" in path and any(
        f"/CMakeFiles/{target}.dir/" in path for target in LIBRARIES)
    # Files the build generates (the embedded OpenAPI document) are left out:
    # they may not exist yet while the build that makes them runs beside.
    library = (not in_build and relative.startswith("src/")
               and not relative.startswith("src/python/"))
    if not batch and not library:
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
        # GCC's tuning of its own memory is nothing to clang.
        if word.startswith("--param=ggc-"):
            continue
        if word == source or word.endswith(".cpp"):
            continue
        flags.append(word)
    commands.append((source, flags, entry["directory"]))

# The libraries share one precompiled header (the standard library, JSON,
# fmt, the error and record machinery): clang compiles it once into a PCH of
# its own, which every batch then loads instead of parsing those headers
# again, a fifth of the check's time. The templates the header itself uses
# are instantiated into the PCH too, once instead of once a batch (a tenth
# of a batch's time). Without one (its compile failed) the header is read as
# text, as GCC's PCH is by clang.
def included_header(flags):
    for at in range(len(flags) - 1):
        if flags[at] == "-include" and flags[at + 1].endswith(".hxx"):
            return at
    return None
pch_dir = os.path.join(build_dir, "clang_check")
pchs = {}
def clang_pch(flags, directory):
    at = included_header(flags)
    if at is None:
        return flags
    header = os.path.join(directory, flags[at + 1])
    rest = flags[:at] + flags[at + 2:]
    key = (header, tuple(rest))
    if key not in pchs:
        os.makedirs(pch_dir, exist_ok=True)
        pch = os.path.join(pch_dir, f"{len(pchs)}.pch")
        done = subprocess.run([clang, "-x", "c++-header", "-Wno-unknown-warning-option",
                               "-Wno-pragma-system-header-outside-header",
                               "-fpch-instantiate-templates", *rest, header,
                               "-o", pch], cwd=directory, capture_output=True, text=True)
        pchs[key] = pch if done.returncode == 0 else None
    pch = pchs[key]
    return rest[:at] + ["-include-pch", pch] + rest[at:] if pch else flags
commands = [(source, [clang, "-fsyntax-only", "-Wno-unknown-warning-option",
                      *clang_pch(flags, directory), source], directory)
            for source, flags, directory in commands]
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
