#!/usr/bin/env bash
# Interleaved copies of a rule file (ClassBench filter format) that overlap as the rules of a large
# firewall do: copy k (0 to COPIES-1) has the first octet of every address prefix of 8 bits or
# more moved by 37k (mod 256); shorter prefixes, ports, protocol and flags stay, so the wildcard
# rules of every copy meet every copy. Rule i of every copy comes before rule i+1 of any. Unlike
# make-dense.sh, nothing keeps the copies apart.
# Usage: bench/make-overlapping.sh FILE [COPIES]   (the output goes to standard output)
set -euo pipefail
awk -v copies="${2:-30}" 'function moved(field, k, parts, octets, length_) {
    split(field, parts, "/"); length_ = parts[2] + 0
    if (length_ < 8) return field
    split(parts[1], octets, ".")
    return sprintf("%d.%s.%s.%s/%d", (octets[1] + 37 * k) % 256, octets[2], octets[3], octets[4],
                   length_)
  }
  { lines[n++] = $0 }
  END {
    for (i = 0; i < n; i++) {
      fields = split(lines[i], f, "[ \t]+")
      if (fields < 2) continue
      # @SRC DST LOW : HIGH LOW : HIGH PROTO [FLAGS]
      for (k = 0; k < copies; k++) {
        printf "@%s\t%s\t%s : %s\t%s : %s\t%s", moved(substr(f[1], 2), k), moved(f[2], k),
          f[3], f[5], f[6], f[8], f[9]
        if (f[10] != "") printf "\t%s", f[10]
        printf "\n"
      }
    }
  }' "$1"
