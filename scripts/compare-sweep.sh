#!/usr/bin/env bash
# The default run against the fixed yardstick: the literal bit-walk encoder
# (tests/literal_encoder.hpp) in a one-file sweep built by g++ -O2, whatever compiler the project
# uses. Builds both, runs the two default sweeps one after the other on this machine, and prints
# their processor times and the ratio.
# Usage: scripts/compare-sweep.sh [BUILD_DIR] [extra cmake arguments...]
#   scripts/compare-sweep.sh build-gcc -DCMAKE_CXX_COMPILER=g++     # the g++ build
#   scripts/compare-sweep.sh build-portable -DSPLITCODING_NATIVE=OFF  # the portable build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-compare}
shift || true
configured=$(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPLITCODING_TESTS=OFF "$@")
cmake --build "$build" -j"$(nproc)" --target splitcoding >/dev/null
yardstick="$build/literal-sweep-gxx-O2"
g++ -std=c++20 -O2 -Isrc/core -Iinclude -Itests bench/literal_sweep.cpp src/core/range/sweep.cpp \
  -o "$yardstick"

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

literal=$(cpu_seconds "$yardstick")
fast=$(cpu_seconds "$build/splitcoding")
echo "${configured}" | sed -n 's/^-- splitcoding: //p'
echo "extra cmake arguments: ${*:-none}"
echo "yardstick built by $(g++ --version | head -1) -O2"
echo "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
printf '%-30s %10s\n' "default run" "CPU s"
printf '%-30s %10s\n' "literal bit walks (g++ -O2)" "$literal"
printf '%-30s %10s\n' "splitcoding" "$fast"
awk -v l="$literal" -v f="$fast" 'BEGIN { printf "%-30s %9.1fx\n", "speed-up", l / f }'
