#!/usr/bin/env bash
# An antichain of rules (ClassBench filter format): wildcard addresses, TCP, and port ranges
# [STEP*k, 65535] x [0, STEP*k] for k = 1 to COUNT, shuffled (seeded, so the file is the same every
# run). Every two rules overlap and none holds another, so every pair of their entries that meet
# must keep its order: the hardest case for the priority levels of Open vSwitch flows.
# Usage: bench/make-antichain.sh [COUNT] [STEP] [SEED]   (the output goes to standard output;
# STEP * COUNT must stay within 65535)
set -euo pipefail
count="${1:-2000}" step="${2:-30}" seed="${3:-1}"
if (( step * count > 65535 )); then
  echo "make-antichain.sh: STEP * COUNT ($step * $count) is above 65535" >&2
  exit 2
fi
awk -v count="$count" -v step="$step" -v seed="$seed" 'BEGIN {
    srand(seed)
    for (k = 1; k <= count; k++) order[k] = k
    for (k = count; k > 1; k--) {  # Fisher-Yates
      j = int(rand() * k) + 1
      t = order[k]; order[k] = order[j]; order[j] = t
    }
    for (i = 1; i <= count; i++) {
      k = order[i]
      printf "@0.0.0.0/0\t0.0.0.0/0\t%d : 65535\t0 : %d\t0x06/0xFF\t0x0000/0x0000\n", step * k, step * k
    }
  }'
