#!/usr/bin/env bash
# Builds test programs with g++ under a sanitizer in their own build folder
# and runs them; any report fails the run.
#   bash scripts/sanitize.sh [address|thread] [ci|all]   (default: address ci)
# address: AddressSanitizer, UndefinedBehaviorSanitizer (no recovery) and the
#   leak check (build-asan/). "all": the desktop program, the shell, the
#   plugins, the pipes, the lockdown core and the server protocol's forms;
#   "ci" (what scripts/test.sh runs): the part of them that fits the CI's
#   time, see CI_PROGRAMS below.
# thread: ThreadSanitizer over the runtime, the pipes and the lockdown core
#   (build-tsan/).
# HV_SANITIZE_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
mode="${1:-address}"
set_name="${2:-ci}"
jobs="${HV_SANITIZE_JOBS:-$(nproc)}"

case "$mode" in
  address)
    build="${HV_ASAN_BUILD:-$root/build-asan}"
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # GCC 12 under ASan warns -Wmaybe-uninitialized inside libstdc++; the
    # main build keeps the warning.
    flags="$flags -Wno-maybe-uninitialized"
    # These need 85 of the whole set's 483 objects: about 13 CPU minutes
    # from clean, where the whole set needs about 71 (35 minutes at 2 cores,
    # more than the CI's budget leaves). halvarin-tests alone needs 450 of
    # the 483 (about 59 CPU minutes): the desktop program's tests pull in
    # every library; the other test programs add 33 objects beside it.
    CI_PROGRAMS=(shell-tests plugin-webview-manager-tests protocol-client-tests)
    ALL_PROGRAMS=(halvarin-tests shell-tests plugin-battery-tests plugin-io-tests
                  plugin-keyboard-layout-tests plugin-lockdown-lite-tests
                  plugin-webview-manager-tests lockdown-ipc-tests lockdown-core-tests
                  protocol-client-tests)
    # On the GTK display: the shell's window and the child web views.
    ALL_DISPLAY_PROGRAMS=(shell-gtk-tests plugin-webview-manager-gtk-tests)
    export ASAN_OPTIONS="detect_leaks=1:alloc_dealloc_mismatch=1:halt_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitize/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
    ;;
  thread)
    build="${HV_TSAN_BUILD:-$root/build-tsan}"
    flags="-fsanitize=thread -Wno-tsan"
    CI_PROGRAMS=(runtime-tests lockdown-ipc-tests lockdown-core-tests)
    ALL_PROGRAMS=("${CI_PROGRAMS[@]}")
    ALL_DISPLAY_PROGRAMS=()
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ;;
  *) echo "usage: $0 [address|thread] [ci|all]" >&2; exit 2 ;;
esac
case "$set_name" in
  ci) programs=("${CI_PROGRAMS[@]}"); display_programs=() ;;
  all) programs=("${ALL_PROGRAMS[@]}"); display_programs=("${ALL_DISPLAY_PROGRAMS[@]}") ;;
  *) echo "usage: $0 [address|thread] [ci|all]" >&2; exit 2 ;;
esac

# -O1 with line tables: quicker to build, and reports still name file and line.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags%% -W*}" \
  -DHV_BUILD_BENCH=OFF >/dev/null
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
