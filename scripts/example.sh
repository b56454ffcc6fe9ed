#!/usr/bin/env bash
# Sets up the machine, installs the Python module with pip and shows what it offers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation .
cd /tmp
"$PYTHON" - <<'PY'
import _quarn_radizarari as q
print("_quarn_radizarari", q.__version__)
for name in dir(q):
    if not name.startswith("__"):
        obj = getattr(q, name)
        code = getattr(obj, "error_code", None)
        print(f"  {name}" + (f"  error_code={code}" if code else ""))
PY
