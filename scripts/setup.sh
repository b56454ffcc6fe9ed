#!/usr/bin/env bash
# Installs every system and Python package the build, the tests and the
# example need (with --clang, also the clang the test command checks the
# libraries with). Quick when everything is already present.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev libsqlite3-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev mold
  lsof procps python3-dev
)
# The test command also checks that the libraries compile with clang.
if [[ "${1:-}" == "--clang" ]]; then APT_PACKAGES+=(clang-19); fi
# A package whose module is named otherwise is given as package:module.
PIP_PACKAGES=(scikit-build-core pytest pytest-xdist:xdist websockets schemathesis)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
pip_missing=()
for entry in "${PIP_PACKAGES[@]}"; do
  package="${entry%%:*}"
  module="${entry#*:}"
  [[ "$entry" == *:* ]] || module="${package//-/_}"
  "$PYTHON" -c "import ${module}" 2>/dev/null || pip_missing+=("$package")
done
if ((${#pip_missing[@]})); then
  echo "setup: pip installing ${pip_missing[*]}"
  "$PYTHON" -m pip install -q --root-user-action=ignore "${pip_missing[@]}"
fi

# The coding agent that the agent-runtime test runs for real, pinned. Its
# absence is not an error here: that test then skips, naming the reason.
CODEX_VERSION="0.177.3"
CODEX_PREFIX="${QUARN_CODEX_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quarn-radizarari/codex-$CODEX_VERSION}"
if [ ! -x "$CODEX_PREFIX/node_modules/@openai/codex/bin/codex.js" ]; then
  if command -v npm >/dev/null 2>&1; then
    echo "setup: npm installing @openai/codex@$CODEX_VERSION into $CODEX_PREFIX"
    mkdir -p "$CODEX_PREFIX"
    npm install --silent --no-audit --no-fund --prefix "$CODEX_PREFIX" \
      "@openai/codex@$CODEX_VERSION" >/dev/null 2>&1 \
      || echo "setup: could not install @openai/codex@$CODEX_VERSION; the real-agent test will skip"
  else
    echo "setup: npm not found; the real-agent test will skip"
  fi
fi
