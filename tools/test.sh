#!/usr/bin/env bash
# Sets up everything the test suite needs on a fresh machine, builds korbane and
# runs its tests. Safe to run again: installed pieces are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup-common.sh

python3 -m pip install -q -r tools/requirements-test.txt
python3 -m pip install -q --no-build-isolation .

python3 -m pytest -n auto -q "$@"
