#!/usr/bin/env bash
# Builds test programs with g++ under a sanitizer in their own build folder,
# every library instrumented, and runs them; any report fails the run. The
# programs are those that scripts/sanitize/programs marks for the mode.
#   bash scripts/sanitize.sh [address|thread|ci-thread]   (default: address)
# address: AddressSanitizer, UndefinedBehaviorSanitizer (no recovery) and the
#   leak check (build-asan/) over what CI cannot hold (marked address or
#   display): the CI's twins are built in the main build instead, with the
#   libraries below the road plain (cmake/HvSanitizers.cmake).
# thread: ThreadSanitizer (build-tsan/) over the programs marked thread,
#   which CI cannot hold; ci-thread: over those marked ci-thread, the phase
#   "tsan" of scripts/test.sh.
# HV_SANITIZE_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
mode="${1:-address}"
[ $# -le 1 ] || { echo "usage: $0 [address|thread|ci-thread]" >&2; exit 2; }
jobs="${HV_SANITIZE_JOBS:-$(nproc)}"
# The programs of scripts/sanitize/programs with the word $1.
marked() {
  awk -v w="$1" '!/^#/ { for (i = 2; i <= NF; i++) if ($i == w) print $1 }' scripts/sanitize/programs
}

case "$mode" in
  address)
    build="${HV_ASAN_BUILD:-$root/build-asan}"
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # GCC 12 under ASan warns -Wmaybe-uninitialized inside libstdc++; the
    # main build keeps the warning.
    flags="$flags -Wno-maybe-uninitialized"
    mapfile -t programs < <(marked address)
    mapfile -t display_programs < <(marked display)
    export ASAN_OPTIONS="detect_leaks=1:alloc_dealloc_mismatch=1:halt_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitize/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
    ;;
  thread|ci-thread)
    build="${HV_TSAN_BUILD:-$root/build-tsan}"
    flags="-fsanitize=thread -Wno-tsan"
    mapfile -t programs < <(marked "$mode")
    display_programs=()
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ;;
  *) echo "usage: $0 [address|thread|ci-thread]" >&2; exit 2 ;;
esac

# -O1 with line tables: quicker to build, and reports still name file and line.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags%% -W*}" \
  -DHV_BUILD_BENCH=OFF -DHV_SANITIZED_TESTS=OFF -DHV_WERROR=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${programs[@]}" "${display_programs[@]}"

status=0
run() {
  local name="$1"; shift
  local exe
  exe=$(find "$build/native" -type f -name "$name" | head -n 1)
  echo "== $name"
  # Each program runs whole in one process, from its own build folder as
  # CTest runs it.
  (cd "$(dirname "$exe")" && "$@" "$exe" --gtest_brief=1) || { echo "!! $name failed" >&2; status=1; }
}
for p in "${programs[@]}"; do run "$p"; done
# On a virtual display under a window manager, as CTest runs them.
for p in "${display_programs[@]}"; do
  run "$p" xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$root/scripts/with-window-manager.sh"
done
exit "$status"
