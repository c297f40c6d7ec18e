// The priority levels that every priority-ordered backend needs (a flow table, a ternary table
// with priorities): per entry of an image in first-match order, a priority that keeps the order
// of every pair of overlapping entries, in as few levels as can be, up to the backend's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// Per entry of `image` (in priority order), its level: 1 for an entry that overlaps no earlier
// one, else one more than the deepest earlier entry it overlaps (however long that takes: an
// antichain of n entries that all overlap takes n^2 / 2 comparisons). Entries at one level never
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
  // The last entries of the image, whose levels came in runs once the work ran out (0: none).
  std::uint64_t run_level_entries = 0;
};

// The work the levels may take, per entry of the image (and a floor for small images): nodes of
// the overlap index visited and earlier entries compared or passed. Sets whose entries each
// overlap few others take a small part of it; an image whose entries all overlap and hold none
// of each other (an antichain) takes n^2 / 2 and runs out.
inline constexpr std::uint64_t kLevelWorkPerEntry = 2048;
inline constexpr std::uint64_t kLevelWorkFloor = 1 << 22;
// Out of work, the longest run of consecutive entries that share a level.
inline constexpr std::size_t kLevelRunLength = 64;

// The levels of overlap_levels as priorities while the work stays within work_per_entry times
// the entries plus work_floor. From the entry where it runs out, the entries go in runs, each a
// level of its own below every earlier one: an entry joins the run at hand when it overlaps none
// of the run's entries and the run has fewer than kLevelRunLength, so every earlier entry that an
// entry overlaps stays above it, in work linear in the entries. (bench/make-antichain.sh's 2,000
// port ranges that all overlap, 120,335 entries on 1,938 exact levels, take 2,239 so.) Throws
// TooManyLevels for an image needing more than `limit` levels, counted so when out of work.
PriorityLevels priority_levels(std::span<const ImageEntry> image, LevelLimit limit,
                               std::uint64_t work_per_entry = kLevelWorkPerEntry,
                               std::uint64_t work_floor = kLevelWorkFloor);
PriorityLevels priority_levels(const PackedEntries& image, LevelLimit limit,
                               std::uint64_t work_per_entry = kLevelWorkPerEntry,
                               std::uint64_t work_floor = kLevelWorkFloor);

}  // namespace splitcoding
