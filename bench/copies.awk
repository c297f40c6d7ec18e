# Interleaved copies of a rule file in the ClassBench filter format, for make-dense.sh and
# make-overlapping.sh: rule i of every copy comes before rule i+1 of any, and copy k (0 to
# copies-1) has the first octet of every address prefix of 8 bits or more moved by 37k (mod 256).
# With apart=1, bits 12-15 of copy k's flags are set to k (mask 0xF000 added), so that no two
# copies overlap; otherwise the flags stay as they are.
function moved(field, k, parts, octets, length_) {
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
function apart_flags(field, k, parts, value, mask) {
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
      printf "@%s\t%s\t%s : %s\t%s : %s\t%s", moved(substr(f[1], 2), k), moved(f[2], k),
        f[3], f[5], f[6], f[8], f[9]
      if (apart) printf "\t%s", apart_flags(f[10], k)
      else if (f[10] != "") printf "\t%s", f[10]
      printf "\n"
    }
  }
}
