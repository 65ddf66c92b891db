#!/usr/bin/env bash
# Builds the protocol message fuzzers with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in their own build folder and runs each for
# a while, starting from the seed corpus.
#   bash native/libs/protocol-client/fuzz/run.sh [seconds per target]   (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="$root/build-fuzz-protocol-client"
seconds="${1:-60}"

cxx=""
for c in clang++-16 clang++-15 clang++; do
  if command -v "$c" >/dev/null; then cxx="$c"; break; fi
done
[ -n "$cxx" ] || { echo "no clang++ found (apt-get install clang)" >&2; exit 1; }
cc="${cxx/clang++/clang}"

# libstdc++ 12 hides std::expected unless the compiler announces C++20
# concepts in full; the libraries are instrumented too, so that coverage
# guides the fuzzer.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DHV_ONLY="base;logging;strict-json;protocol-client" -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=OFF \
  -DHV_FUZZ=ON >/dev/null
cmake --build "$build" --target protocol-client-binary-fuzz protocol-client-json-fuzz

for target in binary json; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  if [ "$target" = binary ]; then cp "$here/corpus/"bin-* "$corpus/"; else cp "$here/corpus/"json-* "$corpus/"; fi
  "$build/native/libs/protocol-client/protocol-client-$target-fuzz" "$corpus" \
    -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048
done
