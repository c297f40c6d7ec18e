#!/usr/bin/env bash
# Ten interleaved copies of a rule file (ClassBench filter format) that no two copies overlap: copy
# k (0 to 9) has the first octet of every address prefix of 8 bits or more moved by 37k (mod 256)
# and bits 12-15 of its flags set to k (mask 0xF000 added). An index on addresses alone sees
# every copy meet every other through the short prefixes.
# Usage: bench/make-dense.sh FILE [COPIES]   (the output goes to standard output)
set -euo pipefail
awk -v copies="${2:-10}" 'function moved(field, k, parts, octets, length_) {
    split(field, parts, "/"); length_ = parts[2] + 0
    if (length_ < 8) return field
    split(parts[1], octets, ".")
    return sprintf("%d.%s.%s.%s/%d", (octets[1] + 37 * k) % 256, octets[2], octets[3], octets[4],
                   length_)
  }
  function hex(text, i, value) {
    value = 0
    text = tolower(substr(text, 3))
    for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return value
  }
  function flags(field, k, parts, value, mask) {
    if (field == "") { value = 0; mask = 0 } else {
      split(field, parts, "/"); value = hex(parts[1]); mask = hex(parts[2])
    }
    value = value % 4096 + k * 4096; mask = mask % 4096 + 61440
    return sprintf("0x%04X/0x%04X", value, mask)
  }
  { lines[n++] = $0 }
  END {
    for (i = 0; i < n; i++) {
      fields = split(lines[i], f, "[ \t]+")
      if (fields < 2) continue
      # @SRC DST LOW : HIGH LOW : HIGH PROTO [FLAGS]
      for (k = 0; k < copies; k++) {
        printf "@%s\t%s\t%s : %s\t%s : %s\t%s\t%s\n", moved(substr(f[1], 2), k), moved(f[2], k),
          f[3], f[5], f[6], f[8], f[9], flags(f[10], k)
      }
    }
  }' "$1"
