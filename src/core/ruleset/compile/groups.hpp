// Rules in groups apart by bits of the protocol and flags that every rule compares: what the
// compiler's driver and the file-order image both do first.
//
// No packet, rule or entry joins two groups, since every entry of a rule compares those bits as
// its rule does. So each rule's entries come out the same when only the rules of its group are
// looked at, which keeps dense sets (copies of a set told apart by flag bits) from meeting
// everywhere on addresses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ruleset/interrupts.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

struct Grouping {
  std::vector<std::uint32_t> group, local;  // per rule: its group, its place in the group
  std::vector<std::uint32_t> sizes;         // per group, numbered by their first rules
};

// The groups of `count` rules, rule i being rule_at(i).
template <class RuleAt>
Grouping group_rules(std::size_t count, const RuleAt& rule_at) {
  std::uint32_t protocol_mask = 0xff, flags_mask = 0xffff;
  for (std::size_t i = 0; i < count; ++i) {
    const Rule rule = rule_at(i);
    protocol_mask &= rule.protocol.mask;
    flags_mask &= rule.flags.mask;
  }
  Grouping grouping;
  grouping.group.reserve(count);
  grouping.local.reserve(count);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    poll_interrupt();
    const Rule rule = rule_at(i);
    const auto key = std::pair(rule.protocol.value & protocol_mask, rule.flags.value & flags_mask);
    const auto [at, added] = ids.emplace(key, static_cast<std::uint32_t>(grouping.sizes.size()));
    if (added) grouping.sizes.push_back(0);
    grouping.group.push_back(at->second);
    grouping.local.push_back(grouping.sizes[at->second]++);
  }
  return grouping;
}

// The `count` items of the rules in their groups, each group in rule order; all in one group when
// `grouping` has none. item_at(i) is called once per rule in rule order, so it may take the items
// from the front of a store it frees as it goes.
template <class Item, class ItemAt>
std::vector<std::vector<Item>> into_groups(const Grouping& grouping, std::size_t count,
                                           const ItemAt& item_at) {
  std::vector<std::vector<Item>> groups(std::max<std::size_t>(grouping.sizes.size(), 1));
  if (grouping.sizes.empty()) groups[0].reserve(count);
  for (std::size_t g = 0; g < grouping.sizes.size(); ++g) groups[g].reserve(grouping.sizes[g]);
  for (std::size_t i = 0; i < count; ++i) {
    groups[grouping.sizes.empty() ? 0 : grouping.group[i]].push_back(item_at(i));
  }
  return groups;
}

}  // namespace splitcoding
