// The packed form of an input rule: a rule of a file in 24 bytes, as the images that keep a whole
// file in memory hold it.
#pragma once

#include <cstdint>
#include <deque>

#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// A rule of a file in 24 bytes: address prefixes as lengths, ports, protocol and flags narrowed
// to their widths.
struct PackedRule {
  std::uint32_t source_ip, destination_ip;
  std::uint16_t source_low, source_high, destination_low, destination_high;
  std::uint16_t flags_value, flags_mask;
  std::uint8_t source_length, destination_length, protocol_value, protocol_mask;

  // Requires prefix address masks, an 8-bit protocol and 16-bit flags (as rule files have), and
  // no state or interface field (a ClassBench rule has none); throws std::invalid_argument for
  // one.
  static PackedRule pack(const Rule& rule);
  Rule unpack() const;
};

// Inline: the images unpack a rule each time they look at it.
inline Rule PackedRule::unpack() const {
  return {{source_ip, prefix_mask(source_length)},
          {destination_ip, prefix_mask(destination_length)},
          {source_low, source_high},
          {destination_low, destination_high},
          {protocol_value, protocol_mask},
          {flags_value, flags_mask}};
}

// Every rule of the reader, packed.
std::deque<PackedRule> read_packed_rules(RuleReader& reader);

}  // namespace splitcoding
