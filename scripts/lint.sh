#!/usr/bin/env bash
# Checks the format of every C++ file of the tree with clang-format-16
# (.clang-format), and runs clang-tidy-16 (.clang-tidy) on the units changed
# against the merge base with the first parent (the whole tree when HEAD has
# no parent), with the build's compile_commands.json. Run after the build.
#   bash scripts/lint.sh [base commit]
#   bash scripts/lint.sh --all     every unit of the tree, and the findings in
#                                  every file of the tree; it prints its wall
#                                  time and the slowest units
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
jobs=${HV_LINT_JOBS:-$(nproc)}

empty=$(git hash-object -t tree /dev/null)  # the empty tree: every line is new
all=false
if [ "${1:-}" = --all ]; then
  all=true
  base=$empty
elif [ $# -gt 0 ]; then
  base=$(git rev-parse "$1")
elif git rev-parse -q --verify HEAD^1 >/dev/null; then
  base=$(git merge-base HEAD HEAD^1)
else
  base=$empty
fi
[ "$base" != "$empty" ] || all=true
# Deliberately odd snippets of the coroutine check's self-test stay as written.
pathspec=(':(glob)**/*.cpp' ':(glob)**/*.hpp' ':(glob)**/*.h' ':(glob)**/*.cc'
          ':(exclude)scripts/coroutine_check_fixtures/**')
names=$(git diff --name-only --diff-filter=ACMR "$base" HEAD -- "${pathspec[@]}")
mapfile -t changed <<< "$names"
[ -n "$names" ] || changed=()
echo "lint: ${#changed[@]} changed C++ files against ${base:0:12}"
status=0

# Formatting of every C++ file of the tree (a few seconds).
mapfile -t tree < <(git ls-files -- "${pathspec[@]}")
echo "lint: clang-format-16 on ${#tree[@]} files"
if ! printf '%s\n' "${tree[@]}" | xargs -P "$jobs" -n 50 clang-format-16 --dry-run -Werror \
    > "$BUILD_DIR/lint-format.log" 2>&1; then
  cat "$BUILD_DIR/lint-format.log"
  echo "lint: the files above are not formatted (clang-format-16 -i FILE fixes them)"
  status=1
fi
[ ${#changed[@]} -gt 0 ] || exit "$status"

# clang-tidy over the changed units, and over the unit of the same name of
# each changed header; findings are shown for those files alone. Units that
# the build compiles in batches get the batch's command.
db="$BUILD_DIR/lint"
mkdir -p "$db"
mapfile -t units < <(python3 - "$BUILD_DIR/compile_commands.json" "$db/compile_commands.json" "${changed[@]}" <<'EOF'
import json, os, re, sys
source, target, changed = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
commands = {}
entries = json.load(open(source))
# The sanitized twins compile the plain build's units again: a unit's plain
# command comes first, a twin's only for a unit that no plain target builds.
twin = lambda entry: "-fsanitize=" in entry["command"]
for entry in [e for e in entries if not twin(e)] + [e for e in entries if twin(e)]:
    path = entry["file"]
    if re.search(r"/Unity/unity_\d+_cxx\.cxx$", path):
        for line in open(path):
            m = re.match(r'#include "(.*)"', line)
            if m and not (twin(entry) and m.group(1) in commands):
                commands[m.group(1)] = dict(entry, file=m.group(1),
                                            command=entry["command"].replace(path, m.group(1)))
    else:
        commands.setdefault(path, entry)
wanted = []
for f in changed:
    stem, ext = os.path.splitext(f)
    for unit in ([f] if ext in (".cpp", ".cc") else [stem + ".cpp", stem + ".cc"]):
        if unit in commands and unit not in wanted:
            wanted.append(unit)
json.dump([commands[u] for u in wanted], open(target, "w"), indent=1)
print("\n".join(wanted))
EOF
)
if [ ${#units[@]} -gt 0 ]; then
  # Only the changed files' own findings: a regex of their paths. clang-tidy
  # matches each warning of a unit (tens of thousands, most in system
  # headers) against it, and a regex of a thousand paths made a unit take
  # minutes: for more than 40 files the regex of their folders (the findings
  # of their neighbours too, which the clean tree does not have), and with
  # every file changed the tree's top folders.
  escape() { sed 's/[.[\*^$()+?{|]/\\&/g'; }
  if $all; then
    filter=$(printf '%s\n' "${changed[@]}" | cut -d/ -f1 | sort -u | escape | sed 's|$|/.*|' | paste -sd'|')
  elif [ ${#changed[@]} -gt 40 ]; then
    filter=$(printf '%s\n' "${changed[@]}" | xargs -n 1 dirname | sort -u | escape | sed 's|$|/[^/]*|' | paste -sd'|')
  else
    filter=$(printf '%s\n' "${changed[@]}" | escape | paste -sd'|')
  fi
  # libstdc++ 12 shows std::expected only to a compiler that announces C++20
  # concepts in full, and Asio misses clang's standard coroutines (as in
  # scripts/fuzz.sh); clang 16 names C++23 c++2b, and GCC's own warning
  # flags mean nothing to it.
  extra=(--extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L --extra-arg=-DASIO_HAS_CO_AWAIT=1
         --extra-arg=-Wno-macro-redefined --extra-arg=-Wno-builtin-macro-redefined
         --extra-arg=-Wno-unknown-warning-option)
  echo "lint: clang-tidy on ${#units[@]} units"
  # Each unit's time in seconds, for the slowest units of --all.
  times="$BUILD_DIR/lint-tidy-times.tsv"
  : > "$times"
  tidy_unit() {
    local start=${EPOCHREALTIME/./} rc=0
    clang-tidy-16 "$@" || rc=$?
    local ms=$(( (${EPOCHREALTIME/./} - start) / 1000 ))
    printf '%d.%03d\t%s\n' $((ms / 1000)) $((ms % 1000)) "${*: -1}" >> "$times"
    return "$rc"
  }
  export -f tidy_unit
  export times
  started=$SECONDS
  if ! printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 1 bash -c 'tidy_unit "$@"' tidy_unit -p "$db" --quiet \
      --header-filter="^$(pwd)/($filter)\$" --warnings-as-errors='*' "${extra[@]}" \
      > "$BUILD_DIR/lint-tidy.log" 2>&1; then
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' \
      "$BUILD_DIR/lint-tidy.log" || true
    echo "lint: clang-tidy found the above"
    status=1
  fi
  if $all; then
    echo "lint: clang-tidy took $((SECONDS - started)) s; the slowest units (s):"
    sort -rn "$times" | sed -n 1,5p  # sed reads it all: no broken pipe under pipefail
  fi
fi
exit "$status"
