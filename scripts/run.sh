#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: for now a fresh
# simulated Windows machine, shown and changed through the platform tool,
# and answers saved on the test exam server through the server calls.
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

# The service program runs for real under the simulated service control
# manager, hosting the privileged lockdown core on its pipe.
"$tool" service create HalvarinWindowsService --binary "$PWD/$BUILD_DIR/bin/rirudevo-rudired-ezevidu"
"$tool" service start HalvarinWindowsService
trap '"$tool" service stop HalvarinWindowsService >/dev/null 2>&1 || true' EXIT

# The test exam server stands in for the exam server on loopback; the calls
# trust its certificate authority and reach it through the address variables.
pki="$PWD/$BUILD_DIR/exam-server-pki"
port_file="$PWD/$BUILD_DIR/exam-server.port"
server_log="$PWD/$BUILD_DIR/exam-server.log"
rm -f "$port_file"
"$BUILD_DIR/tests/peers/exam-server/hv-exam-server" --pki-dir "$pki" --port-file "$port_file" >"$server_log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; "$tool" service stop HalvarinWindowsService >/dev/null 2>&1 || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
port=$(cat "$port_file")
export SSL_CERT_FILE="$pki/ca.pem"
unset SSL_CERT_DIR
for kind in ASSIGNMENT EVENT LOCKDOWN IAM LIS; do
  export "${kind}_GRPC_SERVER_URI=https://localhost:$port"
done
call="$BUILD_DIR/native/libs/grpc/hv-server-call"
"$call" ping
HV_ACCESS_TOKEN=main-job-access-token "$call" save 101 202 303 "<p>The first answer.</p>"
HV_ACCESS_TOKEN=main-job-access-token "$call" save 101 202 304 "<p>The second answer.</p>"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
"$tool" service stop HalvarinWindowsService
"$tool" service query HalvarinWindowsService
echo "the exam server saw:"
cat "$server_log"

