#!/usr/bin/env bash
# Time and peak memory of single-lookup images, compiled and in file order, against per-rule ones:
# 'tcam' under each on a million rules with mostly distinct address pairs, on 100,000-rule sets
# scaled from the ClassBench sets, and on ten interleaved copies of those (bench/make-dense.sh);
# and the entries of the three sets themselves. Needs /usr/bin/time (Debian package time) and a
# built binary.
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
  /usr/bin/time -o "$dir/time" -f "%e %M" "$binary" "$@" 2>"$dir/err" | tee "$dir/out" |
    wc -l >"$dir/lines"
  read -r seconds kib <"$dir/time"
  printf '%-52s %10d lines %7.2f s %8.1f MiB %s\n' "$label" "$(cat "$dir/lines")" "$seconds" \
    "$(echo "$kib / 1024" | bc -l)" "$(grep -o 'ran out of work.*' "$dir/err" | paste -sd ' ' || true)"
}

every_image() {  # LABEL FILE: the three images of one file
  measure "tcam --lookup per-rule, $1" tcam --lookup per-rule "$2"
  measure "tcam --order file, $1" tcam --order file "$2"
  measure "tcam (compiled), $1" tcam "$2"
}

for set in fw1 acl1 ipc1; do
  [ -r "$data/classbench-$set.txt" ] || continue
  "$binary" rules --format json "$data/classbench-$set.txt" >"$dir/out"
  echo "$set: $(grep -o '"prefix_rule_entries.*' "$dir/out")"
  every_image "$set" "$data/classbench-$set.txt"
done
"$here/make-rules.sh" distinct "$count" >"$dir/distinct.txt"
every_image "$count distinct" "$dir/distinct.txt"
# The same with ten times as many wildcard addresses: every rule with a wildcard source meets every
# rule with a wildcard destination on addresses, and their out entries are checked against each.
"$here/make-rules.sh" distinct "$count" 1 >"$dir/distinct.txt"
every_image "$count, 1% wildcards" "$dir/distinct.txt"
for set in acl1 fw1 ipc1; do
  [ -r "$data/classbench-$set.txt" ] || continue
  "$here/make-rules.sh" scale "$data/classbench-$set.txt" 100000 >"$dir/$set.txt"
  every_image "$set x 100000" "$dir/$set.txt"
  measure "rules (both orders), $set x 100000" rules --format json "$dir/$set.txt"
  grep -o '"split_rule_entries.*' "$dir/out"
  "$here/make-dense.sh" "$data/classbench-$set.txt" >"$dir/dense.txt"
  every_image "ten copies of $set" "$dir/dense.txt"
  "$here/make-dense.sh" "$dir/$set.txt" >"$dir/dense.txt"
  every_image "ten copies of $set x 100000" "$dir/dense.txt"
done
