#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: for now a fresh
# simulated Windows machine, shown and changed through the platform tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export HV_MACHINE_DIR=${HV_MACHINE_DIR:-$PWD/$BUILD_DIR/machine}
tool="$BUILD_DIR/native/libs/platform/hv-platform"

"$tool" machine reset
"$tool" machine info
"$tool" session list
"$tool" reg query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion' --value ProductName
"$tool" reg set 'HKLM\SOFTWARE\Policies\Microsoft\Windows\System' --value DisableLockWorkstation --type REG_DWORD --data 1
"$tool" reg query 'HKLM\SOFTWARE\Policies\Microsoft\Windows\System'
"$tool" proc list
