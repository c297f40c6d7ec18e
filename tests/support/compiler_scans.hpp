// Plain scans over all pairs that the compiler's stages are checked against: the order's one
// constraint, and the pruning pass with every earlier entry looked at.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/prune.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// Whether `order` keeps every overlapping pair of `rules` in file order.
inline bool keeps_overlapping_pairs(std::span<const NumberedRule> rules,
                                    std::span<const std::uint32_t> order) {
  std::vector<std::size_t> place(rules.size());
  for (std::size_t p = 0; p < order.size(); ++p) place[order[p]] = p;
  for (std::size_t x = 0; x < rules.size(); ++x) {
    for (std::size_t y = x + 1; y < rules.size(); ++y) {
      if (index::meets(index::box_of(rules[x].rule), rules[y].rule) && place[x] > place[y]) {
        return false;
      }
    }
  }
  return true;
}

// The pruning pass with every entry checked against all the entries before it.
inline Pruning prune_by_scan(std::span<const ImageEntry> image) {
  Pruning pruning{std::vector<bool>(image.size(), true), image.size()};
  if (!prunable_image(image)) {
    pruning.unchecked_from = 0;
    return pruning;
  }
  for (std::size_t k = 0; k < image.size(); ++k) {
    pruning.keep[k] = !unreachable_entry(image[k], image.first(k));
  }
  return pruning;
}

}  // namespace splitcoding
