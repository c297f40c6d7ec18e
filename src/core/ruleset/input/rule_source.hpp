// The input room: the only place that knows the formats a rule set is read in.
//
// The rule-set half's road is the folder order: input/ reads a rule set into numbered rules;
// compile/ builds the single-lookup image of rules held whole; images/ makes what the commands
// print from a RuleSource (the figures of `rules`, TableImage, range checkers); backends/ writes
// an image for a target (Open vSwitch flows).
//
// A RuleSource, opened by open_rules() as RuleOptions::input says, gives the numbered rules of a
// rule set either one at a time (what a per-rule image needs, in memory that does not grow with
// the input where the format allows) or whole (what a single-lookup image or range checkers
// need, packed where the format allows). Here:
//   - ClassBench files (classbench_reader.hpp) stream line by line, rules numbered from 1 in file
//     order; held whole, each rule is a 24-byte PackedRule.
//   - nftables chains (nft_reader.hpp) are read whole when opened (the JSON document is one
//     value); a rule's classifier rules share its position in the chain as their number, and
//     entries are labelled with its handle and verdict.
// A third format is a reader beside these and a branch in rule_source.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <string_view>
#include <variant>
#include <vector>

#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/input/packed_rule.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// The rules of a source held whole, in priority order, in the form its format allows.
struct WholeRules {
  // A ClassBench file's rules, numbered from 1 in file order.
  using Packed = std::deque<PackedRule>;
  // Rules with numbers of their own (an nftables chain's classifier rules).
  using Numbered = std::vector<NumberedRule>;

  std::variant<Packed, Numbered> rules;

  std::size_t size() const;
  // Rule `index` (from 0), unpacked, with its number.
  NumberedRule operator[](std::size_t index) const;
};

class RuleSource {
 public:
  // Opens `in` (`name` in messages) as options.input says, reading an nftables ruleset's chain
  // options.chain whole now. Throws InputError for an unreadable stream or a malformed ruleset,
  // ChainChoiceError for a chain that cannot be told. The options are checked by the caller
  // (check_rule_options).
  RuleSource(std::istream& in, std::string_view name, const RuleOptions& options);
  // An nftables chain read already (one of read_nft_ruleset's).
  explicit RuleSource(NftChain chain);
  ~RuleSource();
  RuleSource(const RuleSource&) = delete;
  RuleSource& operator=(const RuleSource&) = delete;

  // Whether next() still reads the input (a ClassBench file), so that it must stay open.
  bool reads_as_it_goes() const { return reader_.has_value(); }

  // The next rule with its number; nullopt at the end. Throws InputError for a malformed line.
  std::optional<NumberedRule> next();

  // Every rule, whole; taken once, before any next().
  WholeRules whole();

  // nft input: how the chain was read; nullptr otherwise.
  const ChainReading* chain_reading() const;

  // Fills in what the format knows of an entry's rule (an nftables rule's handle and verdict).
  void label(ImageEntry& entry) const;

 private:
  std::optional<RuleReader> reader_;  // ClassBench
  std::uint64_t read_ = 0;            // rules given by next()
  std::optional<NftChain> chain_;     // nftables; its rules go to whole() or next()
};

std::unique_ptr<RuleSource> open_rules(std::istream& in, std::string_view name,
                                       const RuleOptions& options);

}  // namespace splitcoding
