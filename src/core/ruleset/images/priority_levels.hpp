// The priority levels that every priority-ordered backend needs (a flow table, a ternary table
// with priorities): per entry of an image in first-match order, a priority that keeps the order
// of every pair of overlapping entries, in as few levels as can be, up to the backend's limit.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// Per entry of `image` (in priority order), its level: 1 for an entry that overlaps no earlier
// one, else one more than the deepest earlier entry it overlaps. Entries at one level never
// overlap, and the deepest level is the longest chain of overlapping entries, so no assignment
// of priorities that keeps the order of overlapping entries takes fewer. Earlier entries are
// found through tries of their address prefixes, so an entry is compared only with those whose
// prefixes overlap its own.
std::vector<std::uint32_t> overlap_levels(std::span<const ImageEntry> image);
std::vector<std::uint32_t> overlap_levels(const PackedEntries& image);

// The levels a backend has, and who has them, for the message when an image needs more
// ("the 65535 Open vSwitch has above priority 0").
struct LevelLimit {
  std::uint32_t levels;
  std::string_view holder;
};

// An image that needs more levels than its backend has.
struct TooManyLevels : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The priority of each entry (the deepest level gets 1, the first level the number of levels),
// and the number of levels.
struct PriorityLevels {
  std::vector<std::uint32_t> priorities;
  std::uint32_t levels;
};

// Throws TooManyLevels for an image needing more than `limit` levels.
PriorityLevels priority_levels(std::span<const ImageEntry> image, LevelLimit limit);
PriorityLevels priority_levels(const PackedEntries& image, LevelLimit limit);

}  // namespace splitcoding
