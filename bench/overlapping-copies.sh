#!/usr/bin/env bash
# The compiler at the scale of large firewall ACLs: 'tcam' (compiled) and 'tcam --order file' on
# interleaved overlapping copies of the shared ClassBench sets (bench/make-overlapping.sh), where
# 0.4.0 crashed (25 copies of ipc1: an empty set of available rules dereferenced in the order
# stage) or ran out of work. Per run: the entries written, seconds, peak memory, the exit status
# (a crash shows as 128 + its signal), and the line saying which stages ran out of work, if any.
# A run named dense-SET:COPIES takes those copies through bench/make-dense.sh as well (ten copies
# of the whole that never meet) and adds `--lookup per-rule`, to compare with the copies alone.
# Needs /usr/bin/time (Debian package time) and a built binary.
# Usage: bench/overlapping-copies.sh [path/to/splitcoding] [data directory] [SET:COPIES ...]
#   (default: ipc1:20 ipc1:25 ipc1:30 fw1:30 acl1:30 dense-fw1:30)
set -uo pipefail
binary=${1:-build/splitcoding}
data=${2:-../shared/data}
shift 2 2>/dev/null || shift $#
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(ipc1:20 ipc1:25 ipc1:30 fw1:30 acl1:30 dense-fw1:30)
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

measure() {  # LABEL ARGUMENTS...
  local label=$1
  shift
  /usr/bin/time -o "$dir/time" -f "%x %e %M" "$binary" "$@" 2>"$dir/err" | wc -l >"$dir/lines"
  read -r status seconds kib < <(tail -n 1 "$dir/time")
  printf '%-52s %10d lines %7.2f s %8.1f MiB  exit %s %s\n' "$label" "$(cat "$dir/lines")" \
    "$seconds" "$(echo "$kib / 1024" | bc -l)" "$status" \
    "$(grep -o 'ran out of work[^(]*' "$dir/err" | paste -sd ' ' || true)"
}

measure_all() {  # LABEL FILE: the compiled image, and the file-order one
  measure "tcam, $1" tcam "$2"
  measure "tcam --order file, $1" tcam --order file "$2"
}

for run in "${runs[@]}"; do
  set_name=${run%%:*}
  copies=${run##*:}
  dense=
  if [ "${set_name#dense-}" != "$set_name" ]; then
    dense=1
    set_name=${set_name#dense-}
  fi
  [ -r "$data/classbench-$set_name.txt" ] || continue
  "$here/make-overlapping.sh" "$data/classbench-$set_name.txt" "$copies" >"$dir/rules.txt"
  label="$copies copies of $set_name ($(wc -l <"$dir/rules.txt") rules)"
  if [ -z "$dense" ]; then
    measure_all "$label" "$dir/rules.txt"
    continue
  fi
  "$here/make-dense.sh" "$dir/rules.txt" >"$dir/dense.txt"
  dense_label="make-dense.sh of $label ($(wc -l <"$dir/dense.txt") rules)"
  measure "tcam, $label" tcam "$dir/rules.txt"
  measure "tcam --lookup per-rule, $dense_label" tcam --lookup per-rule "$dir/dense.txt"
  measure_all "$dense_label" "$dir/dense.txt"
done
