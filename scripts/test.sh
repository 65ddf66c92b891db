#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Coroutine shapes that g++ 12 miscompiles (a few seconds; no build needed).
python3 scripts/coroutine_check.py --self-test
python3 scripts/coroutine_check.py
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) || status=$?
# A short fuzzing pass over every fuzz target (skipped with HV_SKIP_FUZZ=1).
# It runs after failed tests too, so its build is checked on every run; the
# script still fails when either failed.
if [ "${HV_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${HV_FUZZ_SECONDS:-10}" || status=$?
fi
# The g++ sanitizer run of the test programs in scripts/sanitize.sh's CI set
# (skipped with HV_SKIP_SANITIZE=1); it too runs after failed tests.
if [ "${HV_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh address || status=$?
fi
exit "$status"
