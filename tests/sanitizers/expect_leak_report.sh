#!/usr/bin/env bash
# Runs a sanitized program and passes when the leak check fails it with a
# report whose stack names the function given.
#   expect_leak_report.sh <function> <program> [<argument>...]
set -uo pipefail
function=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -eq 0 ]; then
  echo "!! the program ended well: no leak was reported" >&2
  exit 1
fi
if ! grep -q "LeakSanitizer: detected memory leaks" <<< "$out" || ! grep -q "in .*$function" <<< "$out"; then
  echo "!! no leak report names $function" >&2
  exit 1
fi
