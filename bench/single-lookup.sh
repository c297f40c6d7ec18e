#!/usr/bin/env bash
# Time and peak memory of single-lookup images against per-rule ones: 'tcam' under both lookups on
# a million rules with mostly distinct address pairs, and 'tcam' and 'rules' on 100,000-rule sets
# scaled from the ClassBench sets. Needs /usr/bin/time (Debian package time) and a built binary.
# Usage: bench/single-lookup.sh [path/to/splitcoding] [rules] [data directory]
set -euo pipefail
binary=${1:-build/splitcoding}
count=${2:-1000000}
data=${3:-../shared/data}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

measure() {  # LABEL ARGUMENTS...: entries written, seconds, peak memory
  local label=$1
  shift
  /usr/bin/time -o "$dir/time" -f "%e %M" "$binary" "$@" | tee "$dir/out" | wc -l >"$dir/lines"
  read -r seconds kib <"$dir/time"
  printf '%-44s %10d lines %7.2f s %8.1f MiB\n' "$label" "$(cat "$dir/lines")" "$seconds" \
    "$(echo "$kib / 1024" | bc -l)"
}

"$here/make-rules.sh" distinct "$count" >"$dir/distinct.txt"
measure "tcam --lookup per-rule, $count distinct" tcam --lookup per-rule "$dir/distinct.txt"
measure "tcam --lookup single, $count distinct" tcam --lookup single "$dir/distinct.txt"
# The same with ten times as many wildcard addresses: every rule with a wildcard source meets every
# rule with a wildcard destination on addresses, and their out entries are checked against each.
"$here/make-rules.sh" distinct "$count" 1 >"$dir/distinct.txt"
measure "tcam --lookup per-rule, $count, 1% wildcards" tcam --lookup per-rule "$dir/distinct.txt"
measure "tcam --lookup single, $count, 1% wildcards" tcam --lookup single "$dir/distinct.txt"
for set in acl1 fw1 ipc1; do
  [ -r "$data/classbench-$set.txt" ] || continue
  "$here/make-rules.sh" scale "$data/classbench-$set.txt" 100000 >"$dir/$set.txt"
  measure "tcam --lookup per-rule, $set x 100000" tcam --lookup per-rule "$dir/$set.txt"
  measure "tcam --lookup single, $set x 100000" tcam --lookup single "$dir/$set.txt"
  measure "rules --lookup single, $set x 100000" rules --format json "$dir/$set.txt"
  grep -o '"split_rule_entries.*' "$dir/out"
done
