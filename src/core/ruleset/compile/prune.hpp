// Stage 3 of the single-lookup compiler, the pruning pass: entries of an image that no packet
// reaches are dropped.
//
// An entry is unreachable when the entries before it match every packet it matches. Two cases
// are checked, both through an address index over the entries:
//   - an earlier entry holds it (ternary containment): `7 in 10/8 any 80 ...` after `3 in 10/8
//     any any ...` is never hit;
//   - the earlier entries it meets cover it together: an entry for ports 0-3 after entries for
//     0-1 and 2-3. The entry is split on one bit at a time (a bit that one of the earlier entries
//     compares and it does not) until every piece lies inside one earlier entry; a piece that
//     meets none leaves the entry in. The splits are bounded in number; at the bound the entry
//     stays.
// A dropped entry's packets are all taken by entries before it, so the earlier entries an entry
// is checked against may themselves have been dropped: the checks read the image as it was
// written.
#pragma once

#include <cstdint>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <vector>

namespace splitcoding {

class PackedEntries;

struct Pruning {
  std::vector<bool> keep;          // per entry
  std::size_t unchecked_from = 0;  // entries from here on were kept unchecked: the work ran out
};

// The pass keeps no lists, so its work costs time alone, never memory: its budget is this many
// times the one it is given (a stage's, in the same units). On 30 overlapping copies of fw1 the
// last rules' wide entries meet most of the image, and the pass takes about three times the
// order's work.
inline constexpr std::uint64_t kPruningBudgetShare = 4;

// The parts the pass cuts a large image into, and the entries a part must have at least.
inline constexpr std::size_t kImageParts = 8;
inline constexpr std::size_t kPartEntries = 4096;

// The steps one entry's union check may take.
inline constexpr std::uint32_t kUnionSteps = 256;

// Which entries of `image` (first-match order; addresses and ports prefix patterns) some packet
// reaches. Checking stops when more than kPruningBudgetShare * `budget` work is done (candidate
// entries looked at by the index and by the union checks, entries the index passed over or
// dismissed as later, and its queries); the entries left are kept.
//
// The image's entries go in `parts` parts (0: kImageParts where the image has kPartEntries
// entries a part or more, else one), each with an index of its own: a query goes only to the
// parts that begin before its entries, so the wide entries at an image's end (which meet nearly
// every query) are not found, and dismissed, by the queries of the entries before their part.
// Which entries are kept is the same for any number of parts.
//
// The entries are checked on up to `threads` threads (0: the machine's cores); which are kept,
// and where the budget runs out, is the same for every count.
Pruning prune(std::span<const ImageEntry> image, std::uint64_t budget, std::size_t parts = 0,
              unsigned threads = 1);
Pruning prune(const PackedEntries& image, std::uint64_t budget, std::size_t parts = 0,
              unsigned threads = 1);

// The two checks the pass makes, for a plain scan to make them too: whether the image's addresses
// and ports are prefix patterns (else nothing is checked), and whether `entry` is unreachable
// behind `earlier` (the entries before it).
bool prunable_image(std::span<const ImageEntry> image);
bool unreachable_entry(const ImageEntry& entry, std::span<const ImageEntry> earlier);

}  // namespace splitcoding
