#!/usr/bin/env bash
# Ten interleaved copies of a rule file (ClassBench filter format) that no two copies overlap: copy
# k (0 to 9) has the first octet of every address prefix of 8 bits or more moved by 37k (mod 256)
# and bits 12-15 of its flags set to k (mask 0xF000 added). An index on addresses alone sees
# every copy meet every other through the short prefixes.
# Usage: bench/make-dense.sh FILE [COPIES]   (the output goes to standard output)
set -euo pipefail
awk -v copies="${2:-10}" -v apart=1 -f "$(dirname "$0")/copies.awk" "$1"
