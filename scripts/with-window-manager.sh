#!/usr/bin/env bash
# Runs a command on the display named by DISPLAY under the openbox window
# manager, started here and ended after the command; exits with the
# command's status. A bare X server ignores fullscreen, keep-above and the
# size hints, so windows are checked under a real window manager:
#
#   xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-window-manager.sh COMMAND...
set -uo pipefail
if [ -z "${DISPLAY:-}" ] || [ $# -eq 0 ]; then
  echo "usage: DISPLAY=:N with-window-manager.sh COMMAND..." >&2
  exit 2
fi
log=$(mktemp "${TMPDIR:-/tmp}/openbox.XXXXXX.log")
openbox --sm-disable >"$log" 2>&1 &
wm=$!
stop_wm() {
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  rm -f "$log"
}
trap stop_wm EXIT
# The manager is ready once it names its check window on the root window.
for _ in $(seq 600); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    ready=1
    break
  fi
  if ! kill -0 "$wm" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "${ready:-}" ]; then
  echo "with-window-manager: openbox did not start on $DISPLAY:" >&2
  cat "$log" >&2
  exit 1
fi
"$@"
status=$?
exit "$status"
