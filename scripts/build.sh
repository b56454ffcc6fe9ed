#!/usr/bin/env bash
# Configures and builds the libraries, the C++ tests and the Python module
# into build/dev (or $QUARN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUARN_BUILD_DIR:-build/dev}"
# Paths relative to the checkout, so that other checkouts share the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# The compiler cache finds a compile's headers in the dependency file the
# compile writes for Ninja anyway, instead of running the preprocessor over
# the batch first: on a miss (every compile of a fresh cache) the batch is
# then read once, not twice.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
PYTHON="${PYTHON:-python3}"
# One compiler name for both builds: the compiler cache keys on it, so the
# module built by pip reuses the objects of the test build.
export CC="${CC:-cc}" CXX="${CXX:-c++}"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
fi
# --configure-only: write the build files (and the compile database) only.
[[ "${1:-}" == "--configure-only" ]] || cmake --build "$BUILD_DIR" -j "$(nproc)"
