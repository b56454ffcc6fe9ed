#!/usr/bin/env bash
# Sets up the machine, checks that the engine's includes run down its layers,
# builds everything, checks that the libraries compile with clang too, and
# runs every test: the C++ tests through CTest, then the Python tests through
# pytest (one worker a core; skips listed with their reasons). With
# QUARN_REQUIRE_REAL_AGENT=1 (as .ci/run sets it) a real-agent test whose
# pinned agent or node is missing fails with that reason instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --clang
bash scripts/build.sh --configure-only
# The engine's includes run down its folders only (records, run state, the
# stages in their order, driver, service): a folder that includes one above
# it fails here, before the build.
python3 scripts/include_layers.py --check
# The clang check of the libraries runs beside the build, in the cores the
# build's last steps leave idle.
nice -n 10 bash scripts/clang_check.sh &
clang_check=$!
trap 'kill "$clang_check" 2>/dev/null || true' EXIT
bash scripts/build.sh
wait "$clang_check"
trap - EXIT
BUILD_DIR="${QUARN_BUILD_DIR:-build/dev}"
PYTHON="${PYTHON:-python3}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
# The pytest plugins that schemathesis, hypothesis and anyio install are of
# no use to these tests (the contract test drives schemathesis itself), and
# loading them (pytest rewrites their asserts) costs every test process four
# seconds of CPU before its first test.
PYTEST_PLUGINS_OFF=(-p no:schemathesis -p no:hypothesispytest -p no:anyio)
# Every test process rewrites the asserts of every test file it collects
# (some two CPU-seconds) unless it finds them rewritten in the files'
# __pycache__, which an environment with PYTHONDONTWRITEBYTECODE set never
# keeps, and which the workers, all starting at once, would each write
# anyway. One collection first, allowed to write them, does it once for all.
PYTHONDONTWRITEBYTECODE="" PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -q --collect-only "${PYTEST_PLUGINS_OFF[@]}" tests/python >/dev/null
PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -q -rs -n "$(nproc)" "${PYTEST_PLUGINS_OFF[@]}" tests/python
