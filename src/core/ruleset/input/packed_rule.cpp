// The packed form of an input rule.
#include "ruleset/input/packed_rule.hpp"

#include <bit>
#include <optional>
#include <stdexcept>

namespace splitcoding {

// Narrows a rule to a fixed-width record and drains a reader into a deque of them, keeping the
// reader's order, since a rule's number is later taken from its index. State and interface fields
// are refused here; masks and field widths are the caller's duty.
PackedRule PackedRule::pack(const Rule& rule) {
  // Only ClassBench rules are packed: they never match a state or an interface.
  if (has_connection_fields(rule)) {
    throw std::invalid_argument("a packed rule cannot hold a state or interface field");
  }
  return {rule.source_ip.value,
          rule.destination_ip.value,
          static_cast<std::uint16_t>(rule.source.low),
          static_cast<std::uint16_t>(rule.source.high),
          static_cast<std::uint16_t>(rule.destination.low),
          static_cast<std::uint16_t>(rule.destination.high),
          static_cast<std::uint16_t>(rule.flags.value),
          static_cast<std::uint16_t>(rule.flags.mask),
          static_cast<std::uint8_t>(std::popcount(rule.source_ip.mask)),
          static_cast<std::uint8_t>(std::popcount(rule.destination_ip.mask)),
          static_cast<std::uint8_t>(rule.protocol.value),
          static_cast<std::uint8_t>(rule.protocol.mask)};
}

std::deque<PackedRule> read_packed_rules(RuleReader& reader) {
  std::deque<PackedRule> rules;
  while (const std::optional<Rule> rule = reader.next()) rules.push_back(PackedRule::pack(*rule));
  return rules;
}

}  // namespace splitcoding
