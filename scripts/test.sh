#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
# A short fuzzing pass over every fuzz target (skipped with HV_SKIP_FUZZ=1).
if [ "${HV_SKIP_FUZZ:-0}" != 1 ]; then
  cd ..
  bash scripts/fuzz.sh "${HV_FUZZ_SECONDS:-10}"
fi
