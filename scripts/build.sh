#!/usr/bin/env bash
# Configures and builds everything into build/ (one configuration, parallel).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Warnings are errors in this build (not in the clang fuzz build). The
# sanitized test programs are built beside the plain ones unless
# HV_SKIP_SANITIZE=1.
sanitized=ON
if [ "${HV_SKIP_SANITIZE:-0}" = 1 ]; then sanitized=OFF; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON \
  -DHV_SANITIZED_TESTS="$sanitized"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
