#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the C++ tests
# through CTest, then the Python tests through pytest (one worker a core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR="${QUARN_BUILD_DIR:-build/dev}"
PYTHON="${PYTHON:-python3}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -q -n "$(nproc)" tests/python
