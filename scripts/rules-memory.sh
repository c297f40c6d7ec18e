#!/usr/bin/env bash
# Peak memory and processor time of streamed (--lookup per-rule) 'splitcoding rules' and
# 'splitcoding tcam' on a generated file of two million rule lines, once with few distinct port
# ranges (as real rule sets have) and once with random ones (then nearly every range is distinct).
# Needs /usr/bin/time (Debian package time) and a built binary.
# Usage: scripts/rules-memory.sh [path/to/splitcoding] [lines]
set -euo pipefail
binary=${1:-build/splitcoding}
lines=${2:-2000000}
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
  /usr/bin/time -o "$dir/time" -f "%M %U %S" "$binary" rules --lookup per-rule "$dir/$file.txt" >"$dir/out"
  distinct=$(awk '/^source|^destination/ { n += $2 } END { print n }' "$dir/out")
  read -r kib user system <"$dir/time"
  awk -v f="$file" -v k="$kib" -v u="$user" -v s="$system" -v n="$lines" -v d="$distinct" 'BEGIN {
    printf "rules, %s distinct ranges: %d distinct, %d KiB peak (%.1f bytes per distinct range), %.2f s, %.2f million lines a second\n",
      f, d, k, k * 1024 / d, u + s, n / (u + s) / 1e6 }'
done
for file in few random; do
  /usr/bin/time -f "tcam, $file distinct ranges: %M KiB peak, %U s user" "$binary" tcam --lookup per-rule "$dir/$file.txt" | wc -l |
    awk -v f="$file" '{ print "tcam, " f " distinct ranges: " $1 " entries" }'
done
