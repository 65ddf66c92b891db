#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
echo "built: $(find "$BUILD_DIR" -maxdepth 4 -type f -perm -u+x -name '*-tests' | wc -l) test programs"
echo "no program to run yet"
