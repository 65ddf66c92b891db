#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, libraries instrumented too) in build-fuzz/ and
# runs each from its seed corpus.
#   bash scripts/fuzz.sh [seconds per target] [target name ...]   (default 60, all)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/phases.sh
build="${HV_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true

cxx="${HV_FUZZ_CXX:-}"
for c in clang++-16 clang++-15 clang++; do
  [ -n "$cxx" ] && break
  if command -v "$c" >/dev/null; then cxx="$c"; break; fi
done
[ -n "$cxx" ] || { echo "no clang++ found (bash scripts/setup.sh installs it)" >&2; exit 1; }
cc="${cxx/clang++/clang}"

# libstdc++ 12 hides std::expected unless the compiler announces C++20
# concepts in full. Asio looks for clang's old experimental coroutines and
# misses the standard ones, so its co_await support is named here.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -Wno-macro-redefined -Wno-builtin-macro-redefined"

targets=("$@")

fuzz_build() {
  # -O1 with line tables, as libFuzzer builds are usually made: quicker to
  # build, and the sanitizers' reports still name file and line.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=OFF -DHV_FUZZ=ON -DHV_WERROR=OFF >/dev/null || return
  if [ ${#targets[@]} -eq 0 ]; then
    for f in "$build"/fuzz-seeds/*.txt; do targets+=("$(basename "$f" .txt)"); done
  fi
  cmake --build "$build" --target "${targets[@]}"
}

fuzz_run() {
  local target corpus seed exe
  for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    while IFS= read -r seed; do
      [ -n "$seed" ] && cp "$seed" "$corpus/"
    done < "$build/fuzz-seeds/$target.txt"
    exe=$(find "$build/native" -type f -name "$target" | head -n 1)
    "$exe" "$corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 || return
  done
}

phase "fuzz build" fuzz_build
phase "fuzz run" fuzz_run
