/*
 * Checks that the entry lists for a range, read in first-match order, accept exactly the keys of
 * that range, and that their lengths agree with separately computed costs. Up to width 8 each key
 * of each range is tried. Beyond that keys_in() resolves sampled ranges over intervals, because
 * 64-bit keys cannot be listed. The encoder used for comparison works through global variables,
 * which encoder_cost() sets before each call. The last test fixes the text and JSON output.
 */
#include "entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>

#include "encoder.hpp"
#include "oracles.hpp"

namespace splitcoding {
namespace {

// Both ends are inclusive, so the full 64-bit key space fits without an end of 2^64.
struct Interval {
  std::uint64_t first, last;
};

std::uint64_t top_key(std::int32_t width) {
  // Shifting a 64-bit value by 64 is undefined, so width 64 gets its own case.
  return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

std::vector<Entry> entries_of(Scheme scheme, std::uint64_t low, std::uint64_t high) {
  // Every scheme but split gets the prefix cover here, so callers pass only these two.
  return scheme == Scheme::split ? split_entries(low, high) : prefix_entries(low, high);
}

// The keys whose first matching entry says `in`, worked out over intervals so that it scales to
// 64-bit keys: each entry claims the keys of its block that no earlier entry matched.
std::vector<Interval> keys_in(const std::vector<Entry>& entries, std::int32_t width) {
  // Invariant: unclaimed holds disjoint intervals of keys that no entry so far has matched.
  std::vector<Interval> unclaimed{{0, top_key(width)}};
  std::vector<Interval> in;
  for (const Entry& entry : entries) {
    const std::uint64_t first = entry.value;
    // Setting the bits that are not compared gives the block's last key: value 0x8 with mask 0xc
    // at width 4 ends at 0x8 | 0x3 = 11. Treating the block as one interval requires the free bits
    // to be the lowest ones.
    const std::uint64_t last = entry.value | (~compare_mask(entry, width) & top_key(width));
    std::vector<Interval> still_unclaimed;
    for (const Interval& keys : unclaimed) {
      if (keys.last < first || keys.first > last) {
        still_unclaimed.push_back(keys);
        continue;
      }
      const Interval claimed{std::max(keys.first, first), std::min(keys.last, last)};
      // An out entry claims its keys too; they leave unclaimed without entering in, so no later
      // entry can accept them.
      if (entry.action == Action::in) in.push_back(claimed);
      // What sticks out on either side stays unclaimed: 0-15 less 8-11 leaves 0-7 and 12-15. The
      // comparisons also keep the - 1 and + 1 from wrapping.
      if (keys.first < claimed.first) still_unclaimed.push_back({keys.first, claimed.first - 1});
      if (claimed.last < keys.last) still_unclaimed.push_back({claimed.last + 1, keys.last});
    }
    unclaimed = still_unclaimed;
  }
  std::sort(in.begin(), in.end(), [](Interval x, Interval y) { return x.first < y.first; });
  std::vector<Interval> merged;
  for (const Interval& keys : in) {
    // Neighbours are joined so that a range covered by several blocks comes out as one interval.
    // The + 1 wraps only after an interval ending at 2^64 - 1, and none can follow that one.
    if (!merged.empty() && merged.back().last + 1 == keys.first) {
      merged.back().last = keys.last;
    } else {
      merged.push_back(keys);
    }
  }
  return merged;
}

// Pattern, value and mask must say the same thing, within the width.
void expect_consistent(const Entry& entry, std::int32_t width) {
  const std::string text = pattern(entry, width);
  const std::uint64_t mask = compare_mask(entry, width);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(width));
  // A value bit outside the mask would make the entry unmatchable, since key & mask could never
  // equal the value.
  ASSERT_EQ(entry.value & ~mask, 0u) << text;
  for (std::int32_t bit = 0; bit < width; ++bit) {
    // Bit 0 is the rightmost character, so the text is indexed from its end.
    const char expected = (mask >> bit & 1) == 0 ? '*' : ((entry.value >> bit & 1) ? '1' : '0');
    ASSERT_EQ(text[width - 1 - bit], expected) << text;
  }
}

std::int32_t encoder_cost(std::int32_t width, std::int32_t low, std::int32_t high) {
  // encoding() leaves its result in the global total, so the width and a zero total must be in
  // place before the call.
  w = width;
  total = 0;
  encoding(low, high, width);
  return total;
}

// Every key of every range at every width up to 8, by brute-force first match.
TEST(Entries, FirstMatchGivesExactlyTheRangeUpToWidth8) {
  for (const Scheme scheme : {Scheme::split, Scheme::prefix}) {
    for (std::int32_t width = 1; width <= 8; ++width) {
      const std::uint64_t top = top_key(width);
      for (std::uint64_t low = 0; low <= top; ++low) {
        for (std::uint64_t high = low; high <= top; ++high) {
          const std::vector<Entry> entries = entries_of(scheme, low, high);
          for (std::uint64_t key = 0; key <= top; ++key) {
            // The search stops at the first match because order decides: an out entry overrides a
            // wider in entry after it. A key that matches nothing counts as out.
            const auto match = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
              return (key & compare_mask(e, width)) == e.value;
            });
            const bool in = match != entries.end() && match->action == Action::in;
            ASSERT_EQ(in, low <= key && key <= high)
                << "w " << width << " [" << low << ", " << high << "] key " << key;
          }
          if (scheme == Scheme::split) {
            ASSERT_EQ(entries.size(), encoder_cost(width, static_cast<std::int32_t>(low),
                                                   static_cast<std::int32_t>(high)));
          } else {
            ASSERT_EQ(entries.size(), oracle::prefix_cover(low, high));
          }
          for (const Entry& entry : entries) expect_consistent(entry, width);
        }
      }
    }
  }
}

// Sampled ranges at every width up to 64, ends often placed on or next to block boundaries,
// where the arithmetic can overflow.
TEST(Entries, FirstMatchGivesExactlyTheRangeOnSampledRangesUpToWidth64) {
  // The fixed seed gives the same ranges on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (std::int32_t width = 1; width <= 64; ++width) {
    const std::uint64_t top = top_key(width);
    const auto key = [&] {
      const std::uint64_t any = random() & top;
      const std::int32_t bits = static_cast<std::int32_t>(random() % (width + 1));
      switch (random() % 4) {
        case 0:
          return any;
        case 1:
          // Clearing the low bits gives the start of a block of 2^bits keys: 11 with bits = 2
          // gives 8, and the next case gives 11. At 64 bits the shift would be undefined, and the
          // block is the whole key space.
          return bits == 64 ? 0 : any >> bits << bits;  // a block's first key
        case 2:
          return bits == 64 ? top : (any | ((std::uint64_t{1} << bits) - 1));  // a block's last
        default:
          return random() % 2 ? top - random() % 3 : random() % 3;
      }
    };
    for (int sample = 0; sample < 1000; ++sample) {
      // The mask brings back keys that left the width: at width 1, top - 2 wraps around and 2 is
      // too large.
      std::uint64_t low = key() & top, high = key() & top;
      if (low > high) std::swap(low, high);
      for (const Scheme scheme : {Scheme::split, Scheme::prefix}) {
        const std::vector<Entry> entries = entries_of(scheme, low, high);
        const std::vector<Interval> in = keys_in(entries, width);
        ASSERT_EQ(in.size(), 1u) << "w " << width << " [" << low << ", " << high << "]";
        ASSERT_EQ(in[0].first, low) << "w " << width << " [" << low << ", " << high << "]";
        ASSERT_EQ(in[0].last, high) << "w " << width << " [" << low << ", " << high << "]";
        for (const Entry& entry : entries) expect_consistent(entry, width);
        // Split coding needs at most w entries at even widths and w + 1 at odd ones, prefix
        // expansion 2w - 2. Width 1 stands apart because the formulas would give 2 and 0 there,
        // while each range takes one entry.
        const std::size_t most = scheme == Scheme::split ? (width == 1 ? 1 : width + width % 2)
                                                         : (width == 1 ? 1 : 2 * width - 2);
        ASSERT_LE(entries.size(), most) << "w " << width << " [" << low << ", " << high << "]";
        if (width <= 62) {  // the oracles' own arithmetic stays below 2^64 there
          ASSERT_EQ(entries.size(), scheme == Scheme::split ? oracle::split_cost(low, high)
                                                            : oracle::prefix_cover(low, high));
        }
      }
    }
  }
}

TEST(Entries, TiesTakeTheDirectForm) {
  // [8, 13] at w = 4: direct cover 10** 110* and complement form 1110 111* out then 1*** in
  // both cost 2.
  EXPECT_EQ(split_entries(8, 13), prefix_entries(8, 13));
}

TEST(EntriesOutput, TextAndJson) {
  std::ostringstream text, json, prefix;
  write_entries(8, 16, 31, Scheme::split, Format::text, text);
  // Below 8 the complement form wins, with 0 out and then 0*** in; [8, 13] is a tie and takes the
  // direct form. That makes 4 entries against the prefix cover's 5.
  write_entries(4, 1, 13, Scheme::split, Format::json, json);
  write_entries(4, 1, 13, Scheme::prefix, Format::text, prefix);
  EXPECT_EQ(text.str(), "0001**** 0x10/0xf0 in\n");
  EXPECT_EQ(
      json.str(),
      "{\"width\": 4, \"low\": 1, \"high\": 13, \"scheme\": \"split\", \"entries\": [\n"
      "  {\"pattern\": \"0000\", \"value\": \"0x0\", \"mask\": \"0xf\", \"action\": \"out\"},\n"
      "  {\"pattern\": \"0***\", \"value\": \"0x0\", \"mask\": \"0x8\", \"action\": \"in\"},\n"
      "  {\"pattern\": \"10**\", \"value\": \"0x8\", \"mask\": \"0xc\", \"action\": \"in\"},\n"
      "  {\"pattern\": \"110*\", \"value\": \"0xc\", \"mask\": \"0xe\", \"action\": \"in\"}\n"
      "]}\n");
  EXPECT_EQ(prefix.str(),
            "0001 0x1/0xf in\n001* 0x2/0xe in\n01** 0x4/0xc in\n10** 0x8/0xc in\n"
            "110* 0xc/0xe in\n");
}

}  // namespace
}  // namespace splitcoding
