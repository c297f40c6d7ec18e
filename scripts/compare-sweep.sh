#!/usr/bin/env bash
# Builds the program and the literal bit-walk variant of its sweep with the same compiler and
# flags, runs both default sweeps one after the other, and prints their processor times.
# Usage: scripts/compare-sweep.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPLITCODING_BENCH=ON -DSPLITCODING_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" --target splitcoding literal_sweep >/dev/null

# Processor time (user + system) of one command, in seconds; its output is checked, then dropped.
cpu_seconds() {
  local out
  out=$(mktemp)
  TIMEFORMAT='%3U %3S'
  { time "$@" >"$out"; } 2>"$out.time"
  [ "$(wc -l <"$out")" -eq 16 ] || { echo "compare-sweep: $1 did not print 16 lines" >&2; exit 1; }
  awk '{printf "%.3f\n", $1 + $2}' "$out.time"
  rm -f "$out" "$out.time"
}

literal=$(cpu_seconds "$build/bench/literal_sweep")
fast=$(cpu_seconds "$build/splitcoding")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "$("$compiler" --version | head -1), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
printf '%-30s %10s\n' "default sweep" "CPU s"
printf '%-30s %10s\n' "literal bit walks" "$literal"
printf '%-30s %10s\n' "splitcoding" "$fast"
awk -v l="$literal" -v f="$fast" 'BEGIN { printf "%-30s %9.1fx\n", "speed-up", l / f }'
