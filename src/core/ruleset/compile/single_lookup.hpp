// The image of a rule set for one first-match lookup over the whole table (an ordinary TCAM), in
// file order or compiled.
//
// In file order, per rule: split coding's port forms. An `out` entry of one port carries the rule's
// addresses, protocol and flags, and for the other port the smallest aligned block holding that
// port's range (every `in` entry of the rule lies inside it). A packet hitting such an entry is in
// no earlier rule and not in this one, so the entry is resolved against the later rules in file
// order: for every later rule that meets it without holding it, the entries of their intersection
// go ahead of it, saying `in` with that rule's number; the first later rule that holds all of it
// makes it say `in` with that rule's number; with none, it says `out`. Per rule the forms whose
// entries, resolving ones included, are fewest win; a tie keeps the direct forms, so no rule takes
// more than prefix expansion.
//
// Compiled, the image is built by a pipeline of stages, each in a file of its own: the order
// (rule_order.hpp) rearranges rules that do not overlap so that out entries meet fewer rules after
// them; the per-rule choice with resolution (rule_choice.hpp) images the rules in that order,
// skipping entries that earlier rules' catch boxes settle; the pruning pass (prune.hpp) drops
// entries that no packet reaches. Every query for the rules or entries that meet a box goes
// through the address index (address_index.hpp). Each stage has a work budget proportional to the
// rule count; a stage that runs out leaves the rules left to the file-order construction.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "ruleset/compile/choice.hpp"
#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/input/classbench_reader.hpp"

namespace splitcoding {

// The single-lookup image of `rules`, which are in priority order and carry their own numbers
// (numbers need not be distinct: one rule may be read as several), entry by entry in lookup order.
// The later rules an entry meets are found through an index of the rules' address prefixes.
// Throws std::invalid_argument for a scheme without a rule-level image.
void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, const ImageSink& emit);

// The same image, every `out` entry checked against every later rule in turn: the plain
// construction the indexed one is tested against.
void single_lookup_image_by_scan(std::span<const NumberedRule> rules, Scheme scheme,
                                 const ImageSink& emit);

// The work each stage of the compiler may do, per rule of the set (and a floor for small sets):
// candidates looked at, rules the index passes over, and index::kQueryWork a query.
inline constexpr std::uint64_t kCompileWorkPerRule = 4096;
inline constexpr std::uint64_t kCompileWorkFloor = 1 << 22;

// A compiled image and what its stages did.
struct CompiledImage {
  PackedEntries entries;
  // The rules that a stage out of work left to the file-order construction (0: none), and the
  // stages that ran out.
  std::uint64_t file_order_rules = 0;
  bool order_ran_out = false, choice_ran_out = false, pruning_ran_out = false;
};

// The compiled single-lookup image of `rules` (in priority order, numbered as above). Entries still
// carry the rules' own numbers, whatever the order of the image. For a scheme other than split
// coding, or addresses that are not prefixes, it is the file-order image. Throws as
// single_lookup_image.
CompiledImage compiled_single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                           std::uint64_t work_per_rule = kCompileWorkPerRule,
                                           std::uint64_t work_floor = kCompileWorkFloor);

// The image in the given order, entry by entry.
void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, Order order,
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

// The compiled image of a file's packed rules, numbered from 1.
CompiledImage compiled_file_image(const std::deque<PackedRule>& rules, Scheme scheme);
// The same, the rules freed once they are in their groups.
CompiledImage compiled_file_image(std::deque<PackedRule>&& rules, Scheme scheme);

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
