#!/usr/bin/env bash
# Rule files (ClassBench filter format) for the single-lookup benchmark.
#   bench/make-rules.sh distinct N [W] N rules with mostly distinct address pairs: random /16 to /32
#                                    prefixes, W% of them (default 0.1) with a wildcard source
#                                    and W% with a wildcard destination; port ranges
#                                    mixed as in real sets (wildcards, single ports, 1024-65535,
#                                    random ranges).
#   bench/make-rules.sh scale FILE N N rules made of copies of FILE, each copy's addresses XORed
#                                    with its own random value (so a copy nests as the original
#                                    does and copies meet only through short prefixes); the set's
#                                    prefix lengths, port ranges, protocols and flags stay.
# The output goes to standard output; the same arguments give the same file.
set -euo pipefail
case ${1:-} in
distinct)
  awk -v n="$2" -v wildcards="${3:-0.1}" 'function prefix(length_, value) {
      value = int(rand() * 4294967296)
      if (length_ < 32) value -= value % 2 ^ (32 - length_)
      return sprintf("%d.%d.%d.%d/%d", int(value / 16777216), int(value / 65536) % 256,
                     int(value / 256) % 256, value % 256, length_)
    }
    function port_range(r, a, b, t) {
      r = rand()
      if (r < 0.35) return "0 : 65535"
      if (r < 0.6) { a = int(rand() * 65536); return a " : " a }
      if (r < 0.75) return "1024 : 65535"
      a = int(rand() * 65536); b = int(rand() * 65536); if (a > b) { t = a; a = b; b = t }
      return a " : " b
    }
    BEGIN {
      srand(16)
      split("16 24 24 28 30 32 32 32", lengths, " ")
      for (i = 0; i < n; i++) {
        source = prefix(lengths[1 + int(rand() * 8)]); destination = prefix(lengths[1 + int(rand() * 8)])
        r = rand()
        if (r < wildcards / 100) source = "0.0.0.0/0"
        else if (r < 2 * wildcards / 100) destination = "0.0.0.0/0"
        printf "@%s\t%s\t%s\t%s\t%s\t0x0000/0x0000\n", source, destination, port_range(), port_range(),
          rand() < 0.7 ? "0x06/0xFF" : "0x11/0xFF"
      }
    }'
  ;;
scale)
  awk -v n="$3" 'function relabel(field, key, parts, bits, length_, value, i, out) {
      split(field, parts, "/"); length_ = parts[2]
      split(parts[1], bits, ".")
      value = ((bits[1] * 256 + bits[2]) * 256 + bits[3]) * 256 + bits[4]
      # XOR with the copy key, bit by bit (awk has no bitwise operators everywhere).
      out = 0
      for (i = 31; i >= 0; i--) {
        out = out * 2 + ((int(value / 2 ^ i) % 2 + int(key / 2 ^ i) % 2) % 2)
      }
      if (length_ < 32) out -= out % 2 ^ (32 - length_)
      return sprintf("%d.%d.%d.%d/%d", int(out / 16777216), int(out / 65536) % 256,
                     int(out / 256) % 256, out % 256, length_)
    }
    { rules[count++] = $0 }
    END {
      srand(16)
      for (made = 0; made < n;) {
        key_source = int(rand() * 4294967296); key_destination = int(rand() * 4294967296)
        for (r = 0; r < count && made < n; r++) {
          fields = split(rules[r], f, "\t")
          line = "@" relabel(substr(f[1], 2), made < count ? 0 : key_source) "\t" \
                 relabel(f[2], made < count ? 0 : key_destination)
          for (i = 3; i <= fields; i++) if (f[i] != "") line = line "\t" f[i]
          print line
          made++
        }
      }
    }' "$2"
  ;;
*)
  echo "usage: $0 distinct N [W] | scale FILE N" >&2
  exit 2
  ;;
esac
