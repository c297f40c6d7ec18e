// Packets and the plain first-match oracle the image tests check tables against: a rule holds a
// packet when each field does, read off the rule's ternary fields and port ranges bit by bit and
// bound by bound, without any of the library's own matching.
#pragma once

#include <compare>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/input/classbench_reader.hpp"

namespace testing_support {

// ct_state is one of the kernel's one-hot state bits (0 where no rule or entry compares it), the
// interfaces are numbers as an nftables reading gives them (0: one the ruleset does not name).
struct Packet {
  std::uint32_t source_ip, destination_ip, source_port, destination_port, protocol, flags;
  std::uint32_t ct_state = 0, input_interface = 0, output_interface = 0;
  auto operator<=>(const Packet&) const = default;
};

inline bool in_field(const splitcoding::Ternary& field, std::uint32_t value) {
  return (value & field.mask) == field.value;
}

inline bool in_range(splitcoding::PortRange range, std::uint32_t port) {
  return range.low <= port && port <= range.high;
}

// The rule's own fields, checked one by one.
inline bool rule_holds(const splitcoding::Rule& rule, const Packet& p) {
  return in_field(rule.source_ip, p.source_ip) && in_field(rule.destination_ip, p.destination_ip) &&
         in_range(rule.source, p.source_port) && in_range(rule.destination, p.destination_port) &&
         in_field(rule.protocol, p.protocol) && in_field(rule.flags, p.flags) &&
         in_field(rule.ct_state, p.ct_state) && in_field(rule.input_interface, p.input_interface) &&
         in_field(rule.output_interface, p.output_interface);
}

// Any table entry with the six ternary fields (and the state and interface fields, where it has
// them), the packet taken as the table looks it up.
template <class TableEntry>
bool entry_matches(const TableEntry& e, const Packet& p) {
  bool connection = true;
  if constexpr (requires { e.ct_state; }) {
    connection = in_field(e.ct_state, p.ct_state) &&
                 in_field(e.input_interface, p.input_interface) &&
                 in_field(e.output_interface, p.output_interface);
  }
  return in_field(e.source_ip, p.source_ip) && in_field(e.destination_ip, p.destination_ip) &&
         in_field(e.source_port, p.source_port) &&
         in_field(e.destination_port, p.destination_port) && in_field(e.protocol, p.protocol) &&
         in_field(e.flags, p.flags) && connection;
}

// The checker bits a switch computes for the packet: bit c when its port on checker c's field lies
// in checker c's range.
inline std::uint64_t checker_bits(std::span<const splitcoding::RangeChecker> checkers,
                                  const Packet& p) {
  std::uint64_t bits = 0;
  for (std::size_t c = 0; c < checkers.size(); ++c) {
    const std::uint32_t port = checkers[c].field == splitcoding::PortField::source_port
                                   ? p.source_port
                                   : p.destination_port;
    if (checkers[c].low <= port && port <= checkers[c].high) bits |= std::uint64_t{1} << c;
  }
  return bits;
}

// An image entry with checker bits, the packet looked up with `bits` beside its fields.
inline bool entry_matches(const splitcoding::ImageEntry& e, const Packet& p, std::uint64_t bits) {
  return entry_matches(e, p) && (bits & e.checker_mask) == e.checker_value;
}

// The first rule that holds the packet, by linear search; rules.size() for none.
inline std::size_t first_rule_holding(std::span<const splitcoding::Rule> rules, const Packet& p) {
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (rule_holds(rules[r], p)) return r;
  }
  return rules.size();
}

// The packet with its ports as the scheme's table looks them up (their Gray codes, say).
inline Packet as_looked_up(Packet p, splitcoding::KeyCoding coding) {
  p.source_port = static_cast<std::uint32_t>(splitcoding::looked_up(coding, p.source_port));
  p.destination_port =
      static_cast<std::uint32_t>(splitcoding::looked_up(coding, p.destination_port));
  return p;
}

inline std::vector<splitcoding::Rule> read_rules(std::istream& in) {
  std::vector<splitcoding::Rule> rules;
  splitcoding::RuleReader reader(in, "test");
  while (const std::optional<splitcoding::Rule> rule = reader.next()) rules.push_back(*rule);
  return rules;
}

}  // namespace testing_support
