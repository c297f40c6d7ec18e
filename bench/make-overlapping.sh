#!/usr/bin/env bash
# Interleaved copies of a rule file (ClassBench filter format) that overlap as the rules of a large
# firewall do: copy k (0 to COPIES-1) has the first octet of every address prefix of 8 bits or
# more moved by 37k (mod 256); shorter prefixes, ports, protocol and flags stay, so the wildcard
# rules of every copy meet every copy. Rule i of every copy comes before rule i+1 of any. Unlike
# make-dense.sh, nothing keeps the copies apart.
# Usage: bench/make-overlapping.sh FILE [COPIES]   (the output goes to standard output)
set -euo pipefail
awk -v copies="${2:-30}" -v apart=0 -f "$(dirname "$0")/copies.awk" "$1"
