// Stage 1 of the single-lookup compiler, the order of a compiled image: the rules rearranged,
// overlapping pairs kept in file order.
//
// Every rule holding a packet overlaps every other rule holding it, so a packet's first holder is
// the same in every order that keeps overlapping pairs in file order; within that freedom the
// order is chosen so that `out` entries meet few rules after them. Say rule 1 (source ports
// 1024-65535, so an `out` entry for 0-1023) and rule 2 (source port 80) have the same addresses
// but different destinations: they do not overlap, yet rule 1's out entry meets rule 2, and with
// rule 2 after rule 1 it needs an entry for their intersection. Rule 2 ahead of rule 1 needs none.
//
// The order is built from the back. A rule is available once every later rule of the file that
// overlaps it is placed. A rule x whose per-rule forms have out entries weighs, for each rule y
// that meets one of them without overlapping x, what x pays if y ends up after it: the product of
// the port covers of the out entry's intersection with y. Each step puts at the back the available
// rule whose balance is largest: what it would pay for the rules not yet placed (saved by going
// last) less what those rules would pay for it. Ties put the later rule of the file at the back,
// so rules without weights keep the file's order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

struct RuleOrder {
  std::vector<std::uint32_t> rules;  // place -> index of the rule in the input
  bool out_of_budget = false;        // the rules are in file order: the work ran out
};

// The order of `rules` (prefix addresses) for a compiled image. When finding the overlaps and
// weights does more than `budget` work (see kCompileWorkPerRule), the rules keep the file's order.
RuleOrder compiled_order(std::span<const NumberedRule> rules, std::uint64_t budget);

}  // namespace splitcoding
