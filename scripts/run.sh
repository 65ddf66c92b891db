#!/usr/bin/env bash
# The main job: installs what is needed, builds, and sets up an exam on a
# fresh simulated Windows machine: a stick with a sample exam, the test exam
# server, the service program under the simulated service manager and the
# desktop program `halvarin` in its window.
#
# On a display a person takes the exam in the window; the job ends with the
# program. Without a display (or with HV_WALK=1) the program runs on a
# virtual display under the openbox window manager and the job takes the
# exam at the window's keyboard itself: the exam loads, a lockdown starts
# and changes the machine, an answer is saved on the exam server, the
# lockdown stops and the machine is as before, the answers are handed in to
# the stick. It prints each step, keeps a screenshot of the window (taken
# once the window shows the saved answer under the lockdown) and exits 0
# only when every step held.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The sanitized test programs are the tests' (scripts/test.sh), not the job's.
HV_SKIP_SANITIZE=${HV_SKIP_SANITIZE:-1} bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
job_dir="$PWD/$BUILD_DIR/main-job"
rm -rf "$job_dir"
road=("$BUILD_DIR/tests/e2e/exam-e2e/hv-exam-road" --dir "$job_dir"
      --exam "$PWD/tests/e2e/exam-e2e/data/sample-exam.hve"
      --screenshot "$PWD/$BUILD_DIR/main-job-screenshot.png")

if [ -n "${DISPLAY:-}" ] && [ "${HV_WALK:-0}" != 1 ]; then
  exec "${road[@]}"
fi
echo "no display: the job takes the exam itself on a virtual display"
status=0
# Under a window manager, so the locked window is fullscreen and above.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash scripts/with-window-manager.sh "${road[@]}" --walk ||
  status=$?
echo "logs: $job_dir (halvarin.log, exam-server.log, machine/scm)"
exit "$status"
