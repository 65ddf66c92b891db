#!/usr/bin/env bash
# Configures and builds everything into build/ (one configuration, parallel).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Warnings are errors in this build (not in the clang fuzz build).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
