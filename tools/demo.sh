#!/usr/bin/env bash
# Sets up korbane on a fresh machine and runs the demo pipeline; results land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install -q -r tools/requirements-build.txt
python3 -m pip install -q --no-build-isolation '.[demo]'
python3 examples/demo.py out
