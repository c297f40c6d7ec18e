// The table of schemes that the commands loop over. Adding a scheme is one file giving its cost,
// entries and block counts, and one line here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "optimal.hpp"
#include "prefix.hpp"
#include "split.hpp"

namespace splitcoding {

struct SchemeInfo {
  Scheme scheme;
  std::string_view name;
  std::string_view description;  // for --help
  // The entries of [low, high] (low <= high < 2^width), and their number.
  std::uint64_t (*cost)(std::int32_t width, std::uint64_t low, std::uint64_t high);
  std::vector<Entry> (*entries)(std::int32_t width, std::uint64_t low, std::uint64_t high);
  // Indexed by the block's free bits, 0 to 64; built on the first call.
  const std::vector<BlockCounts>& (*block_counts)();
  // The text column that compares split coding with this scheme in percent of this scheme's
  // entries ("saving" below prefix expansion, "excess" over the optimum); empty for none.
  std::string_view versus_split;
};

inline constexpr std::array<SchemeInfo, kSchemeCount> kSchemes{{
    {Scheme::split, "split", "split coding", split::cost, split::entries, split::block_counts, ""},
    {Scheme::prefix, "prefix", "the range's minimal prefix cover", prefix::cost, prefix::entries,
     prefix::block_counts, "saving"},
    {Scheme::optimal, "optimal", "the fewest in/out prefix entries", optimal::cost,
     optimal::entries, optimal::block_counts, "excess"},
}};

constexpr const SchemeInfo& scheme_info(Scheme scheme) {
  return kSchemes[static_cast<std::size_t>(scheme)];
}

}  // namespace splitcoding
