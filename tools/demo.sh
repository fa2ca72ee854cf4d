#!/usr/bin/env bash
# Sets up korbane on a fresh machine and runs the demos; results land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup-common.sh

python3 -m pip install -q -r tools/requirements-test.txt
python3 -m pip install -q --no-build-isolation .
python3 examples/road.py out
python3 examples/formats.py out
python3 examples/resize_modes.py out
python3 examples/geometry.py out
python3 examples/upscalers.py
python3 examples/aces.py out
