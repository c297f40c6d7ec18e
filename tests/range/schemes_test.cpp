#include "range/schemes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "range/entry.hpp"
#include "support/sampling.hpp"
#include "support/scheme_reference.hpp"

namespace splitcoding {
namespace {

struct Interval {
  std::uint64_t first, last;
};

// The keys an entry matches, as aligned blocks: a prefix pattern over the key is one block; a
// pattern over the key's Gray code is worked out bit by bit.
std::vector<Interval> keys_matched(const Entry& entry, KeyCoding coding, std::int32_t width) {
  if (coding == KeyCoding::gray) {
    std::vector<Interval> blocks;
    for (const oracle::Block& block :
         oracle::keys_of_gray_pattern(width, entry.value, entry.mask)) {
      blocks.push_back({block.first, block.last});
    }
    return blocks;
  }
  return {{entry.value, entry.value | (~entry.mask & top_key(width))}};
}

// The keys whose first matching entry says `in`, worked out over intervals so that it scales to
// 64-bit keys: each entry claims the keys of its blocks that no earlier entry matched.
std::vector<Interval> keys_in(const std::vector<Entry>& entries, KeyCoding coding,
                              std::int32_t width) {
  std::vector<Interval> unclaimed{{0, top_key(width)}};
  std::vector<Interval> in;
  for (const Entry& entry : entries) {
    for (const auto [first, last] : keys_matched(entry, coding, width)) {
      std::vector<Interval> still_unclaimed;
      for (const Interval& keys : unclaimed) {
        if (keys.last < first || keys.first > last) {
          still_unclaimed.push_back(keys);
          continue;
        }
        const Interval claimed{std::max(keys.first, first), std::min(keys.last, last)};
        if (entry.action == Action::in) in.push_back(claimed);
        if (keys.first < claimed.first) still_unclaimed.push_back({keys.first, claimed.first - 1});
        if (claimed.last < keys.last) still_unclaimed.push_back({claimed.last + 1, keys.last});
      }
      unclaimed = std::move(still_unclaimed);
    }
  }
  std::sort(in.begin(), in.end(), [](Interval x, Interval y) { return x.first < y.first; });
  std::vector<Interval> merged;
  for (const Interval& keys : in) {
    if (!merged.empty() && merged.back().last + 1 == keys.first) {
      merged.back().last = keys.last;
    } else {
      merged.push_back(keys);
    }
  }
  return merged;
}

// An entry is a ternary pattern within the width, its value has no bit outside the mask, and the
// pattern text says the same; over the key itself it is a prefix pattern (its mask leading ones).
void expect_well_formed(const Entry& entry, KeyCoding coding, std::int32_t width) {
  const std::uint64_t mask = entry.mask;
  ASSERT_EQ(mask & ~top_key(width), 0u);
  ASSERT_EQ(entry.value & ~mask, 0u);
  const std::uint64_t free = top_key(width) & ~mask;
  if (coding == KeyCoding::binary) {
    ASSERT_EQ(free & (free + 1), 0u) << "free bits are the low ones";
  }
  const std::string text = pattern(entry, width);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(width));
  for (std::int32_t bit = 0; bit < width; ++bit) {
    const char expected = (mask >> bit & 1) == 0 ? '*' : ((entry.value >> bit & 1) ? '1' : '0');
    ASSERT_EQ(text[width - 1 - bit], expected) << text;
  }
}

// Every key of every range at every width up to 8, by brute-force first match on the key the
// scheme looks up, for every scheme; the entries' number is the scheme's cost and the oracle's.
TEST(Schemes, FirstMatchGivesExactlyTheRangeUpToWidth8) {
  for (const SchemeInfo& scheme : kSchemes) {
    for (std::int32_t width = 1; width <= 8; ++width) {
      const std::uint64_t top = top_key(width);
      for (std::uint64_t low = 0; low <= top; ++low) {
        for (std::uint64_t high = low; high <= top; ++high) {
          const std::vector<Entry> entries = encode(scheme.scheme, width, low, high);
          for (std::uint64_t key = 0; key <= top; ++key) {
            const std::uint64_t looked_up_key = looked_up(scheme.key, key);
            const auto match = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
              return (looked_up_key & e.mask) == e.value;
            });
            const bool in = match != entries.end() && match->action == Action::in;
            ASSERT_EQ(in, low <= key && key <= high)
                << scheme.name << " w " << width << " [" << low << ", " << high << "] key " << key;
          }
          ASSERT_EQ(entries.size(), cost(scheme.scheme, width, low, high))
              << scheme.name << " w " << width << " [" << low << ", " << high << "]";
          ASSERT_EQ(entries.size(), reference::of(scheme.scheme).cost(width, low, high))
              << scheme.name << " w " << width << " [" << low << ", " << high << "]";
          for (const Entry& entry : entries) expect_well_formed(entry, scheme.key, width);
        }
      }
    }
  }
}

// The optimum against every first-match list of prefix entries there is, at widths up to 4.
TEST(Optimal, EqualsExhaustiveSearchUpToWidth4) {
  for (std::int32_t width = 1; width <= 4; ++width) {
    const std::vector<std::int32_t> fewest = oracle::fewest_entries_by_search(width);
    const std::uint64_t top = top_key(width);
    for (std::uint64_t low = 0; low <= top; ++low) {
      for (std::uint64_t high = low; high <= top; ++high) {
        const std::uint32_t keys =
            static_cast<std::uint32_t>(((2u << high) - 1) & ~((1u << low) - 1));
        ASSERT_EQ(cost(Scheme::optimal, width, low, high), fewest[keys])
            << "w " << width << " [" << low << ", " << high << "]";
      }
    }
  }
}

TEST(Schemes, OptimalAtMostSplitAtMostPrefixAtLeastGrayUpToWidth10) {
  for (std::int32_t width = 1; width <= 10; ++width) {
    const std::uint64_t top = top_key(width);
    for (std::uint64_t low = 0; low <= top; ++low) {
      for (std::uint64_t high = low; high <= top; ++high) {
        const std::uint64_t optimal = cost(Scheme::optimal, width, low, high);
        const std::uint64_t split = cost(Scheme::split, width, low, high);
        ASSERT_LE(optimal, split) << "w " << width << " [" << low << ", " << high << "]";
        const std::uint64_t prefix = cost(Scheme::prefix, width, low, high);
        ASSERT_LE(split, prefix) << "w " << width << " [" << low << ", " << high << "]";
        // A prefix cover's blocks are Gray patterns too.
        ASSERT_LE(cost(Scheme::gray, width, low, high), prefix)
            << "w " << width << " [" << low << ", " << high << "]";
      }
    }
  }
}

// Sampled ranges at every width up to 64, ends often placed on or next to block boundaries,
// where the arithmetic can overflow.
TEST(Schemes, FirstMatchGivesExactlyTheRangeOnSampledRangesUpToWidth64) {
  std::mt19937_64 random(7);
  for (std::int32_t width = 1; width <= 64; ++width) {
    for (int sample = 0; sample < 1000; ++sample) {
      const auto range = sampling::range_near_block_edges(random, width);
      const std::uint64_t low = range.first, high = range.second;
      for (const SchemeInfo& scheme : kSchemes) {
        const std::vector<Entry> entries = encode(scheme.scheme, width, low, high);
        const std::vector<Interval> in = keys_in(entries, scheme.key, width);
        const auto where = [&] {
          return std::string(scheme.name) + " w " + std::to_string(width) + " [" +
                 std::to_string(low) + ", " + std::to_string(high) + "]";
        };
        ASSERT_EQ(in.size(), 1u) << where();
        ASSERT_EQ(in[0].first, low) << where();
        ASSERT_EQ(in[0].last, high) << where();
        for (const Entry& entry : entries) expect_well_formed(entry, scheme.key, width);
        ASSERT_EQ(entries.size(), cost(scheme.scheme, width, low, high)) << where();
        ASSERT_LE(entries.size(), reference::of(scheme.scheme).most_entries(width)) << where();
        if (width <= 62 && scheme.scheme != Scheme::optimal) {
          // The oracles' own arithmetic stays below 2^64 there.
          ASSERT_EQ(entries.size(), reference::of(scheme.scheme).cost(width, low, high)) << where();
        }
      }
    }
  }
}

TEST(Schemes, TiesTakeTheDirectForm) {
  // [8, 13] at w = 4: direct cover 10** 110* and complement form 1110 111* out then 1*** in
  // both cost 2.
  EXPECT_EQ(encode(Scheme::split, 4, 8, 13), encode(Scheme::prefix, 4, 8, 13));
}

TEST(Schemes, OptimalEntriesWorkedOutByHand) {
  // [1, 13] at w = 4: key 0 and 1110-1111 out, then everything in: 3 entries where split coding
  // takes 4 and prefix expansion 5.
  const std::vector<Entry> expected = {
      {0x0, 0xf, Action::out}, {0xe, 0xe, Action::out}, {0x0, 0x0, Action::in}};
  EXPECT_EQ(encode(Scheme::optimal, 4, 1, 13), expected);
}

}  // namespace
}  // namespace splitcoding
