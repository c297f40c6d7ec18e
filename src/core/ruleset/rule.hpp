// A classifier rule: two address prefixes, two port ranges, a protocol and TCP flags.
#pragma once

#include <cstdint>
#include <splitcoding/splitcoding.hpp>

namespace splitcoding {

struct PortRange {
  std::uint32_t low, high;  // 0 <= low <= high <= 65535
};

// A ternary field: mask bit 1 = compared; the value is zero where the mask is.
using Field = Ternary;

// Whether some value matches both fields.
inline bool overlaps(Field a, Field b) {
  return ((a.value ^ b.value) & a.mask & b.mask) == 0;
}

// The mask of a 32-bit address prefix of `length` bits (0 to 32).
inline std::uint32_t prefix_mask(std::int32_t length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

struct Rule {
  Field source_ip, destination_ip;  // address prefixes
  PortRange source, destination;
  Field protocol;
  Field flags;  // 0/0 for a rule without a flags field
};

// A rule with its number; one rule of a rule set may be read as several with the same number.
struct NumberedRule {
  std::uint64_t number;
  Rule rule;
};

}  // namespace splitcoding
