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
// the port covers of each out entry's intersection with y, summed, and capped by what x's forms
// save on its direct ones (past that the choice takes the direct forms, which need no resolving).
// An out entry that holds y whole, within x's own range on the other port, adds only what its
// resolving entries take beyond y's own forms: x's catch box then holds y, so they take y's place.
// Each step puts at the back the available rule whose balance is largest: what it would pay for the
// rules not yet placed (saved by going last) less what those rules would pay for it. Ties put the
// later rule of the file at the back, so rules without weights keep the file's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

struct RuleOrder {
  std::vector<std::uint32_t> rules;  // place -> index of the rule in the input
  // The rules [0, ordered) of the input are rearranged in the places [0, ordered); the rest
  // follow in file order (the work ran out before their pairs were found).
  std::size_t ordered = 0;
  bool out_of_budget() const { return ordered < rules.size(); }
};

// The order of `rules` (prefix addresses) for a compiled image. Finding the overlaps and weights
// goes from the first rule on as far as `budget` work lets it (see kCompileWorkPerRule); the
// rules it found them for are rearranged among themselves, and those after them keep the file's
// order behind them. Either way every overlapping pair stays in file order. The overlaps and
// weights are found on up to `threads` threads (0: the machine's cores); the order is the same for
// every count.
RuleOrder compiled_order(std::span<const NumberedRule> rules, std::uint64_t budget,
                         unsigned threads = 1);

}  // namespace splitcoding
