// Range checkers for a rule set: which (field, range) pairs get the K checkers, the rules' entries
// with them, and each rule's entries in the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <unordered_map>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

// The port ranges of a rule set as the assignment needs them: each distinct pair of a source and a
// destination range with the number of rules that hold it, so that memory grows with the distinct
// pairs rather than with the rules.
class PortPairTally {
 public:
  void add(PortRange source, PortRange destination, std::uint64_t rules = 1);

  struct Pair {
    PortRange source, destination;
    std::uint64_t rules;
  };
  // The pairs, in no particular order.
  std::vector<Pair> pairs() const;

 private:
  std::unordered_map<std::uint64_t, std::uint64_t> rules_;  // source << 32 | destination
};

struct CheckerAssignment {
  std::vector<RangeChecker> checkers;  // in bit order
  std::uint64_t entries = 0;           // the rules' entries with them
};

// The greedy assignment of at most `checkers` checkers (see assign_range_checkers in the public
// header). Requires 0 <= checkers <= 64.
CheckerAssignment assign_checkers(const PortPairTally& tally, int checkers);

// The checker of each (field, range), if it has one.
class CheckerIndex {
 public:
  explicit CheckerIndex(std::span<const RangeChecker> checkers);
  std::optional<std::uint32_t> find(PortField field, PortRange range) const;

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> bit_;  // field << 32 | low << 16 | high
};

// One rule's entries with checkers, all `in`, carrying `number`: the cross product of the
// source field's entries and the destination field's, a field with a checker taking one entry
// (its bit compared, the port wildcarded) and one without its prefix cover. Throws as
// check_rule_fields (rule_forms.hpp).
std::vector<ImageEntry> checker_entries(const Rule& rule, const CheckerIndex& checkers,
                                        std::uint64_t number);

}  // namespace splitcoding
