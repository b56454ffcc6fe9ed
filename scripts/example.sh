#!/usr/bin/env bash
# Sets up the machine, installs the Python module with pip and runs the toy
# optimization of examples/toy end to end: the fake task container serves a
# small arithmetic task whose reward depends on the prompt, the fake
# chat-completions endpoint proposes better prompts. The run directory is left
# in ./toy-run (or the directory given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON="${PYTHON:-python3}"
# One compiler name for both builds: the compiler cache keys on it, so the
# module built by pip reuses the objects of the test build.
export CC="${CC:-cc}" CXX="${CXX:-c++}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
"$PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation .
OUT="$(realpath -m "${1:-toy-run}")"
# Run from outside the checkout so that the installed module is the one imported.
cd /tmp
"$PYTHON" "$OLDPWD/examples/toy/run_example.py" "$OUT"
