#!/usr/bin/env bash
# The Open vSwitch flows of antichains (bench/make-antichain.sh) and of the shared sets: flows,
# priority levels within the work bound and exact, and the time each takes, against the time of
# the text image. The figures of the README's work bound for priority levels.
# Usage: bench/antichain-levels.sh BUILD_DIR [--exact]   (--exact adds the unbounded levels,
# 40 s for the 2,000-rule antichain)
set -euo pipefail
build="${1:?usage: bench/antichain-levels.sh BUILD_DIR [--exact]}"
exact="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for sizes in "500 30" "2000 30" "5000 13"; do
  read -r count step <<<"$sizes"
  file="$work/antichain-$count-$step.txt"
  "$here/make-antichain.sh" "$count" "$step" >"$file"
  start=$(date +%s.%N)
  "$build/splitcoding" tcam "$file" >/dev/null 2>&1
  echo "antichain $count x $step: text image in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s"
  "$build/bench/priority_levels" "$file" $exact | sed "s|$work/||"
done
for set in "$here"/../../shared/data/classbench-*.txt; do
  [ -e "$set" ] && "$build/bench/priority_levels" "$set" $exact | sed "s|.*/||"
done
