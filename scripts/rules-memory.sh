#!/usr/bin/env bash
# Peak memory and processor time of 'splitcoding rules' and 'splitcoding tcam' on a generated file
# of a million rule lines, once with few distinct port ranges (as real rule sets have) and once
# with random ones. Needs /usr/bin/time
# (Debian package time) and a built binary.
# Usage: scripts/rules-memory.sh [path/to/splitcoding] [lines]
set -euo pipefail
binary=${1:-build/splitcoding}
lines=${2:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) {
    p = (i % 50) * 1000
    printf "@10.0.%d.1/32\t192.168.1.1/32\t0 : 65535\t%d : %d\t0x06/0xFF\t0x0000/0x0200\t\n", i % 256, p, p + 999
  }
}' >"$dir/few.txt"
awk -v n="$lines" 'BEGIN {
  srand(1)
  for (i = 0; i < n; i++) {
    a = int(rand() * 65536); b = int(rand() * 65536); if (a > b) { t = a; a = b; b = t }
    c = int(rand() * 65536); d = int(rand() * 65536); if (c > d) { t = c; c = d; d = t }
    printf "@10.0.%d.1/32\t192.168.1.1/32\t%d : %d\t%d : %d\t0x06/0xFF\t\n", i % 256, a, b, c, d
  }
}' >"$dir/random.txt"

for file in few random; do
  /usr/bin/time -f "rules, $file distinct ranges: %M KiB peak, %U s user" "$binary" rules "$dir/$file.txt" >/dev/null
done
for file in few random; do
  /usr/bin/time -f "tcam, $file distinct ranges: %M KiB peak, %U s user" "$binary" tcam "$dir/$file.txt" | wc -l |
    awk -v f="$file" '{ print "tcam, " f " distinct ranges: " $1 " entries" }'
done
