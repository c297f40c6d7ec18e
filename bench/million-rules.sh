#!/usr/bin/env bash
# Time and peak memory on a million rules with mostly distinct address pairs (bench/make-rules.sh
# distinct): 'tcam --lookup per-rule', 'tcam --order file', 'tcam' (compiled) and 'rules' (which
# makes the compiled image and counts the file-order one), each against the targets of the
# compiled image: at most 400 MB at the peak (the goal: 160 bytes a rule) and at most ten times
# the per-rule image's time. Memory is the peak resident set (/usr/bin/time's %M), time the wall
# clock. Needs /usr/bin/time (Debian package time) and a built binary.
# Usage: bench/million-rules.sh [path/to/splitcoding] [RULES] [WILDCARD PERCENT]
#   (defaults: build/splitcoding, 1000000, 0.1)
set -euo pipefail
binary=${1:-build/splitcoding}
count=${2:-1000000}
wildcards=${3:-0.1}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$here/make-rules.sh" distinct "$count" "$wildcards" >"$dir/rules.txt"

per_rule_seconds=
measure() {  # LABEL ARGUMENTS...
  local label=$1
  shift
  /usr/bin/time -o "$dir/time" -f "%e %M" "$binary" "$@" "$dir/rules.txt" 2>"$dir/err" |
    wc -l >"$dir/lines"
  read -r seconds kib < <(tail -n 1 "$dir/time")
  [ -n "$per_rule_seconds" ] || per_rule_seconds=$seconds
  awk -v label="$label" -v lines="$(cat "$dir/lines")" -v s="$seconds" -v k="$kib" \
    -v base="$per_rule_seconds" -v n="$count" 'BEGIN {
      mb = k * 1024 / 1e6
      printf "%-28s %9d lines %7.2f s (%5.1fx per-rule) %7.1f MB (%4.0f bytes a rule)\n",
        label, lines, s, s / base, mb, k * 1024 / n }'
  cat "$dir/err"
}

echo "$count rules, $wildcards% wildcard sources and as many wildcard destinations"
measure "tcam --lookup per-rule" tcam --lookup per-rule
measure "tcam --order file" tcam --order file
measure "tcam (compiled)" tcam
compiled_seconds=$seconds compiled_kib=$kib
measure "rules" rules
awk -v s="$compiled_seconds" -v k="$compiled_kib" -v base="$per_rule_seconds" -v n="$count" 'BEGIN {
  mb = k * 1024 / 1e6
  printf "compiled: %.0f MB, %s 400 MB (goal %d MB, 160 bytes a rule); %.1fx per-rule, %s 10x\n",
    mb, mb <= 400 ? "within" : "over", 160 * n / 1e6, s / base, s / base <= 10 ? "within" : "over" }'
