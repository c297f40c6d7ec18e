// What each scheme must give, from the oracles, in one table indexed by Scheme: a scheme added to
// the enum without a row here fails to compile (the static_asserts below), so every test that
// loops over the schemes checks the new one too.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <splitcoding/splitcoding.hpp>

#include "support/oracles.hpp"

namespace reference {

struct SchemeReference {
  splitcoding::Scheme scheme;
  // The number of entries of [low, high] of width-bit keys, from the plain oracle.
  std::int64_t (*cost)(std::int32_t width, std::uint64_t low, std::uint64_t high);
  // The largest cost of any range of width-bit keys.
  std::int32_t (*most_entries)(std::int32_t width);
};

inline constexpr std::array kSchemes{
    SchemeReference{splitcoding::Scheme::split,
                    [](std::int32_t, std::uint64_t low, std::uint64_t high) {
                      return oracle::split_cost(low, high);
                    },
                    [](std::int32_t width) { return width == 1 ? 1 : width + width % 2; }},
    SchemeReference{splitcoding::Scheme::prefix,
                    [](std::int32_t, std::uint64_t low, std::uint64_t high) {
                      return oracle::prefix_cover(low, high);
                    },
                    [](std::int32_t width) { return width == 1 ? 1 : 2 * width - 2; }},
    // The known lower bound for prefix encodings of ranges, met exactly.
    SchemeReference{splitcoding::Scheme::optimal, oracle::optimal_cost,
                    [](std::int32_t width) { return width; }},
    // The fewest ternary patterns by trying them all where that is fast; beyond, the reflection's
    // arithmetic (which gray_test checks against that search).
    SchemeReference{splitcoding::Scheme::gray,
                    [](std::int32_t width, std::uint64_t low, std::uint64_t high) {
                      if (width > 5) return oracle::gray_cost_by_reflection(low, high);
                      std::uint64_t codes = 0;
                      for (std::uint64_t key = low; key <= high; ++key) {
                        codes |= std::uint64_t{1} << (key ^ (key >> 1));
                      }
                      return std::int64_t{oracle::fewest_ternary_patterns(width, codes)};
                    },
                    [](std::int32_t width) { return std::max(width, 2 * width - 4); }},
};

static_assert(kSchemes.size() == splitcoding::kSchemeCount,
              "tests/scheme_reference.hpp needs one row per Scheme");
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    if (static_cast<std::size_t>(kSchemes[i].scheme) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "tests/scheme_reference.hpp rows follow the Scheme enum");

constexpr const SchemeReference& of(splitcoding::Scheme scheme) {
  return kSchemes[static_cast<std::size_t>(scheme)];
}

}  // namespace reference
