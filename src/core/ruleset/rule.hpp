// A classifier rule: two address prefixes, two port ranges, a protocol and TCP flags, and for
// nftables input the connection-tracking state and the input and output interfaces.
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
  // nft input: the connection-tracking state as the kernel's one-hot bits (kCtState*), and the
  // input and output interfaces by their number in the ruleset (kAnyOtherInterface: one the
  // ruleset names nowhere). 0/0, every packet, for a rule that does not match them (and for every
  // rule of a ClassBench file).
  Field ct_state{0, 0}, input_interface{0, 0}, output_interface{0, 0};
};

// The kernel's connection-tracking state bits (a packet has exactly one): any set of states is
// one ternary pattern, the bits of the states outside the set compared as 0.
inline constexpr std::uint32_t kCtStateInvalid = 1, kCtStateEstablished = 2, kCtStateRelated = 4,
                               kCtStateNew = 8, kCtStateUntracked = 64;
inline constexpr std::uint32_t kCtStateBits =
    kCtStateInvalid | kCtStateEstablished | kCtStateRelated | kCtStateNew | kCtStateUntracked;
// The interface number of every interface the ruleset does not name; named ones count from 1.
inline constexpr std::uint32_t kAnyOtherInterface = 0;
// The width of the interface fields: the most interfaces one ruleset may name is 255.
inline constexpr std::int32_t kInterfaceBits = 8;
// What each of the three fields adds to a TCAM's key where a chain matches it.
inline constexpr std::int32_t kConnectionFieldBits = 8;

// An image entry of `rule` with these port fields: its addresses, protocol, flags, state and
// interfaces as the rule has them. Every construction writes its entries through here, so that no
// field of the rule is left behind.
inline ImageEntry rule_entry(const Rule& rule, std::uint64_t number, Action action,
                             Field source_port, Field destination_port) {
  ImageEntry entry{number,      action,           rule.source_ip, rule.destination_ip,
                   source_port, destination_port, rule.protocol,  rule.flags};
  entry.ct_state = rule.ct_state;
  entry.input_interface = rule.input_interface;
  entry.output_interface = rule.output_interface;
  return entry;
}

// Whether the rule matches a state or an interface (no ClassBench rule does).
inline bool has_connection_fields(const Rule& rule) {
  return rule.ct_state.mask != 0 || rule.input_interface.mask != 0 ||
         rule.output_interface.mask != 0;
}

// A rule with its number; one rule of a rule set may be read as several with the same number.
struct NumberedRule {
  std::uint64_t number;
  Rule rule;
};

}  // namespace splitcoding
