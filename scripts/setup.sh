#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run script need.
# Idempotent: packages already present are skipped without touching the network.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev libfmt-dev nlohmann-json3-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev
  libzstd-dev libbrotli-dev libbz2-dev liblzma-dev libarchive-dev libzip-dev
  libre2-dev libsqlite3-dev sqlite3
  libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb xauth libx11-dev libxtst-dev openbox x11-utils
  age minisign openssl unzip
  python3 python3-cryptography
  nodejs
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  libc-ares-dev libidn2-dev libicu-dev
  linux-perf strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test only: the OpenTelemetry JavaScript exporters that the OTLP test runs
# against the test collector, from the committed lock file.
js_check="$(dirname "$0")/../tests/otlp-js"
if [ ! -d "$js_check/node_modules/@opentelemetry/exporter-logs-otlp-grpc" ]; then
  (cd "$js_check" && npm ci --no-audit --no-fund --ignore-scripts)
fi
