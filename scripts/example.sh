#!/usr/bin/env bash
# Sets up the machine, builds the Python module (in the test command's build
# when there is one, else installed with pip) and runs the toy
# optimization of examples/toy end to end: the fake task container serves a
# small arithmetic task whose reward depends on the prompt, the fake
# chat-completions endpoint proposes better prompts. The run directory is left
# in ./toy-run (or the directory given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON="${PYTHON:-python3}"
BUILD_DIR="${QUARN_BUILD_DIR:-build/dev}"
built_for() {
  grep -qx "QUARN_BUILD_PYTHON:BOOL=ON" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null &&
    grep -qx "Python3_EXECUTABLE:[A-Z]*=$(command -v "$PYTHON")" "$BUILD_DIR/CMakeCache.txt"
}
# One compiler name for both builds: the compiler cache keys on it.
export CC="${CC:-cc}" CXX="${CXX:-c++}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
# The compiler cache in the test command's mode (headers read from the
# compile's dependency file), so that the two builds share their entries.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
if [[ -f "$BUILD_DIR/build.ninja" ]] && built_for; then
  # The test command's build is there, made for this interpreter: its module
  # is brought up to date (nothing to compile right after the tests) and run
  # from there, instead of compiling the whole engine again for pip.
  cmake --build "$BUILD_DIR" --target _quarn_radizarari >/dev/null
  export PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
else
  "$PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation .
fi
OUT="$(realpath -m "${1:-toy-run}")"
# Run from outside the checkout so that the installed module is the one imported.
cd /tmp
"$PYTHON" "$OLDPWD/examples/toy/run_example.py" "$OUT"
