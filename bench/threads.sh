#!/usr/bin/env bash
# The compiler on one thread and on every core (--threads 1 and --threads 0): 'tcam' compiled and
# in file order, and 'rules', on the shared ClassBench sets, on overlapping copies of them
# (bench/make-overlapping.sh) and on make-dense.sh's ten disjoint copies of those. Per run:
# seconds, peak memory, and whether the output is the same, byte for byte, as on one thread (it
# must be: "DIFFERS" is a fault). The machine's other load makes the seconds noisy; compare runs
# made side by side.
# Measured on 15 cores shared with other work ('tcam', --threads 15 against --threads 1, with
# the held rules' check, the order's queries and pruning on threads): fw1 x30 4.9 s against
# 20.9 s (866 MB against 785 MB), ipc1 x30 7.0 to 8.4 s against 33.7 s (1,160 MB against
# 1,027 MB), acl1 x30 0.53 s against 0.94 s; every output the same.
# Needs /usr/bin/time (Debian package time) and a built binary.
# Usage: bench/threads.sh [path/to/splitcoding] [data directory] [SET:COPIES[:dense] ...]
#   (default: fw1:1 ipc1:1 acl1:1 fw1:30 acl1:30 ipc1:30 fw1:30:dense)
set -uo pipefail
binary=${1:-build/splitcoding}
data=${2:-../shared/data}
shift 2 2>/dev/null || shift $#
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(fw1:1 ipc1:1 acl1:1 fw1:30 acl1:30 ipc1:30 fw1:30:dense)
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

measure() {  # LABEL THREADS ARGUMENTS...
  local label=$1 threads=$2
  shift 2
  /usr/bin/time -o "$dir/time" -f "%e %M" "$binary" "$@" --threads "$threads" \
    >"$dir/out-$threads" 2>/dev/null
  read -r seconds kib < <(tail -n 1 "$dir/time")
  local same=""
  if [ "$threads" != 1 ]; then
    cmp -s "$dir/out-1" "$dir/out-$threads" && same="same" || same="DIFFERS"
  fi
  printf '%-60s --threads %-2s %7.2f s %8.1f MiB  %s\n' "$label" "$threads" "$seconds" \
    "$(echo "$kib / 1024" | bc -l)" "$same"
}

for run in "${runs[@]}"; do
  IFS=: read -r set_name copies dense <<<"$run"
  [ -r "$data/classbench-$set_name.txt" ] || continue
  if [ "$copies" = 1 ]; then
    cp "$data/classbench-$set_name.txt" "$dir/rules.txt"
  else
    "$here/make-overlapping.sh" "$data/classbench-$set_name.txt" "$copies" >"$dir/rules.txt"
  fi
  if [ -n "${dense:-}" ]; then
    "$here/make-dense.sh" "$dir/rules.txt" >"$dir/dense.txt"
    mv "$dir/dense.txt" "$dir/rules.txt"
  fi
  label="$set_name x$copies${dense:+ dense} ($(wc -l <"$dir/rules.txt") rules)"
  for command in "tcam" "tcam --order file" "rules --format json"; do
    # shellcheck disable=SC2086  # the command's words
    for threads in 1 0; do measure "$command, $label" "$threads" $command "$dir/rules.txt"; done
  done
done
