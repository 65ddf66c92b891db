#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; prints the time of
# each phase at the end (setup, coroutines, includes, build, unit names,
# lint, tests, tsan, fuzz build, fuzz run). The tests include the sanitized
# test programs that the build makes beside the plain ones (asan.*,
# cmake/HvSanitizers.cmake), and the phase tsan the programs that scripts/sanitize/programs marks
# ci-thread under ThreadSanitizer (build-tsan/; HV_SKIP_SANITIZE=1 builds and
# runs neither).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
: > "$HV_PHASE_TIMES"
trap print_phases EXIT
phase setup bash scripts/setup.sh
# Coroutine shapes that g++ 12 miscompiles, and results dropped at a
# co_await (a few seconds; no build needed).
phase coroutines bash -c 'python3 scripts/coroutine_check.py --self-test && python3 scripts/coroutine_check.py'
# No system header above the platform seam (a second; no build needed).
phase includes bash -c 'python3 scripts/include_check.py --self-test && python3 scripts/include_check.py'
phase build bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
status=0
# No two units of one target define the same file-scope name, which would
# break the batched build where a batch boundary moves (seconds; it reads the
# configured build's targets).
phase "unit names" bash -c 'python3 scripts/unit_names_check.py --self-test && python3 scripts/unit_names_check.py "$1"' _ "$BUILD_DIR" || status=$?
# The format of the tree and clang-tidy on the units that HEAD changes
# (scripts/lint.sh); it needs the build's compile commands and generated
# headers. The tests run after a failure too.
phase lint bash scripts/lint.sh || status=$?
phase tests bash -c 'cd "$1" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600' _ "$BUILD_DIR" || status=$?
if [ "${HV_SKIP_SANITIZE:-0}" != 1 ]; then
  phase tsan bash scripts/sanitize.sh ci-thread || status=$?
fi
# A short fuzzing pass over every fuzz target (skipped with HV_SKIP_FUZZ=1);
# scripts/fuzz.sh notes its two phases, "fuzz build" and "fuzz run".
# It runs after failed tests too, so its build is checked on every run; the
# script still fails when either failed.
if [ "${HV_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${HV_FUZZ_SECONDS:-10}" || status=$?
fi
exit "$status"
