#!/usr/bin/env bash
# Compiles every library source with clang (syntax and semantics only: no
# code, no link), so the code keeps building with the compiler the fuzzing and
# analysis tools need. Reads the flags from build/dev's compile database.
# Each batch of the unity build is checked with its files in reverse order:
# a file that uses what an earlier file of its batch declares or includes
# (and not its own includes) builds in the batch but not alone, and fails
# here, where that file comes first.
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
import concurrent.futures, json, os, re, shlex, subprocess, sys
database, clang, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
checkout, build_dir = os.path.realpath(sys.argv[4]), os.path.realpath(sys.argv[5])
LIBRARIES = ("quarn_platform_base", "quarn_optimizer_platform", "quarn_gepa")
pch_dir = os.path.join(build_dir, "clang_check")
def reversed_batch(path):
    """A copy of the batch at `path` listing its files last to first."""
    with open(path) as batch:
        files = re.findall(r'^#include "([^"]+)"', batch.read(), re.M)
    folder = os.path.join(pch_dir, "reversed", os.path.basename(os.path.dirname(
        os.path.dirname(path))))
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(path))
    text = "".join(f'#include "{name}"\n' for name in reversed(files))
    try:
        with open(copy) as old:
            if old.read() == text:
                return copy
    except OSError:
        pass
    with open(copy, "w") as written:
        written.write(text)
    return copy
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
    checked = reversed_batch(path) if batch else source
    words = shlex.split(entry["command"])
    flags = []
    skip = False
    target = None
    for at, word in enumerate(words[1:], 1):
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            if word == "-o" and at + 1 < len(words):
                target = next((name for name in LIBRARIES
                               if f"CMakeFiles/{name}.dir/" in words[at + 1]), None)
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
    commands.append((checked, flags, entry["directory"], target))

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
def compile_pch(job):
    number, (header, rest, directory) = job
    os.makedirs(pch_dir, exist_ok=True)
    pch = os.path.join(pch_dir, f"{number}.pch")
    done = subprocess.run([clang, "-x", "c++-header", "-Wno-unknown-warning-option",
                           "-Wno-pragma-system-header-outside-header",
                           "-fpch-instantiate-templates", *rest, header,
                           "-o", pch], cwd=directory, capture_output=True, text=True)
    return pch if done.returncode == 0 else None

# Each file's command line: with the shared PCH (or the header as text),
# as the build includes it in every file. A PCH of the library's own
# headers as well would be faster, and would hold the headers a file
# forgot to include.
planned = []
wanted = {}
for source, flags, directory, target in commands:
    at = included_header(flags)
    if at is None:
        planned.append((source, flags, directory, at, None, None))
        continue
    rest = flags[:at] + flags[at + 2:]
    shared = (os.path.join(directory, flags[at + 1]), tuple(rest), directory)
    wanted.setdefault(shared, len(wanted))
    planned.append((source, flags, directory, at, shared, None))
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    jobs_in_order = sorted(((number, key) for key, number in wanted.items()))
    pchs = dict(zip((key for _, key in jobs_in_order), pool.map(compile_pch, jobs_in_order)))
def variants(flags, at, shared, own):
    if at is None:
        return [flags]
    rest = flags[:at] + flags[at + 2:]
    found = [pchs[key] for key in (own, shared) if key is not None and pchs[key]]
    with_pch = [rest[:at] + ["-include-pch", pch] + rest[at:] for pch in found]
    return with_pch if pchs[shared] else with_pch + [flags]
commands = [(source, [[clang, "-fsyntax-only", "-Wno-unknown-warning-option", *variant, source]
                      for variant in variants(flags, at, shared, own)], directory)
            for source, flags, directory, at, shared, own in planned]
def check(item):
    source, tries, directory = item
    for command in tries:
        done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        if done.returncode == 0:
            break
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
