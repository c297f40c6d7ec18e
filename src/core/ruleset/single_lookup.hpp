// The image of a rule set for one first-match lookup over the whole table (an ordinary TCAM).
//
// Per rule: split coding's port forms. An `out` entry of one port carries the rule's addresses,
// protocol and flags, and for the other port the smallest aligned block holding that port's range
// (every `in` entry of the rule lies inside it). A packet hitting such an entry is in no earlier
// rule and not in this one, so the entry is resolved against the later rules in file order: for
// every later rule that meets it without holding it, the entries of their intersection go ahead
// of it, saying `in` with that rule's number; the first later rule that holds all of it makes it
// say `in` with that rule's number; with none, it says `out`. Per rule the forms whose entries,
// resolving ones included, are fewest win; a tie keeps the direct forms, so no rule takes more
// than prefix expansion.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "rule_reader.hpp"

namespace splitcoding {

struct NumberedRule {
  std::uint64_t number;
  Rule rule;
};

using ImageSink = std::function<void(const ImageEntry&)>;

// The single-lookup image of `rules`, which are in priority order and carry their own numbers
// (numbers need not be distinct: one rule may be read as several), entry by entry in lookup order.
// The later rules an entry meets are found through an index of the rules' address prefixes.
// Throws std::invalid_argument for a scheme without a rule-level image.
void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, const ImageSink& emit);

// The same image, every `out` entry checked against every later rule in turn: the plain
// construction the indexed one is tested against.
void single_lookup_image_by_scan(std::span<const NumberedRule> rules, Scheme scheme,
                                 const ImageSink& emit);

// A rule of a file in 24 bytes: address prefixes as lengths, ports, protocol and flags narrowed
// to their widths.
struct PackedRule {
  std::uint32_t source_ip, destination_ip;
  std::uint16_t source_low, source_high, destination_low, destination_high;
  std::uint16_t flags_value, flags_mask;
  std::uint8_t source_length, destination_length, protocol_value, protocol_mask;

  // Requires prefix address masks, an 8-bit protocol and 16-bit flags (as rule files have).
  static PackedRule pack(const Rule& rule);
  Rule unpack() const;
};

// Every rule of the reader, packed.
std::deque<PackedRule> read_packed_rules(RuleReader& reader);

// The single-lookup image of a rule file's rules, numbered from 1, one rule at a time.
class RuleFileImage {
 public:
  RuleFileImage(std::deque<PackedRule> rules, Scheme scheme);
  ~RuleFileImage();

  std::size_t size() const;
  // The entries made for rule `index` (from 0), in lookup order; returns their number.
  std::uint64_t rule_image(std::size_t index, const ImageSink& emit);
  std::uint64_t rule_entry_count(std::size_t index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace splitcoding
