# Times the phases of a script; sourced. `phase NAME COMMAND...` runs the
# command and notes its wall time and the CPU time (user + system) of the
# processes it ran; print_phases prints them. Scripts that run under this
# one (scripts/fuzz.sh) note their own phases in the same file.
HV_PHASE_TIMES=${HV_PHASE_TIMES:-$(mktemp)}
export HV_PHASE_TIMES

# Sets HV_CPU to the CPU seconds of this shell's finished children so far
# (`times` runs in this shell: in a subshell it would count only its own).
cpu_so_far() {
  times > "$HV_PHASE_TIMES.cpu"
  HV_CPU=$(awk 'NR == 2 {
    s = 0
    for (i = 1; i <= NF; i++) { split($i, ms, "m"); sub("s", "", ms[2]); s += ms[1] * 60 + ms[2] }
    printf "%.1f", s }' "$HV_PHASE_TIMES.cpu")
}

phase() {
  local name=$1 start cpu status=0
  shift
  start=$(date +%s.%N)
  cpu_so_far
  cpu=$HV_CPU
  "$@" || status=$?
  cpu_so_far
  awk -v n="$name" -v s="$start" -v e="$(date +%s.%N)" -v c0="$cpu" -v c1="$HV_CPU" -v st="$status" \
    'BEGIN { printf "%s\t%.1f\t%.1f\t%s\n", n, e - s, c1 - c0, st }' >> "$HV_PHASE_TIMES"
  return "$status"
}

print_phases() {
  echo "== phases (wall and CPU seconds; CPU / 2 is about the wall time at 2 cores) =="
  awk -F'\t' '{ printf "%-14s %8.1f s wall %8.1f s CPU%s\n", $1, $2, $3, ($4 == 0 ? "" : "  (failed)");
                w += $2; c += $3 }
              END { printf "%-14s %8.1f s wall %8.1f s CPU\n", "total", w, c }' "$HV_PHASE_TIMES"
}
