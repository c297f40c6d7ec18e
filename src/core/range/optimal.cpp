#include "optimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <utility>

#include "entry.hpp"

namespace splitcoding::optimal {
namespace {

// The fewest entries inside a block, inheriting `in` and inheriting `out`. They never differ by
// more than one: an entry for the whole block at the end turns either inheritance into the other.
struct Costs {
  std::int32_t in, out;

  std::int32_t inherits(Action action) const { return action == Action::in ? in : out; }
};

constexpr Costs kInside{0, 1};   // a block wholly inside the range
constexpr Costs kOutside{1, 0};  // a block wholly outside it

constexpr Costs combine(Costs lower, Costs upper) {
  return {std::min(lower.in + upper.in, 1 + lower.out + upper.out),
          std::min(lower.out + upper.out, 1 + lower.in + upper.in)};
}

// The costs of [0, x] inside a block of t free bits (x < 2^t) grow from the bits of x upwards:
// below the lowest level the block is the key 0, inside the range. Each level's block has x's bit
// there clear (the range lies in its lower half, the upper half outside: combine(costs,
// kOutside)) or set (the lower half inside, the range's rest in the upper half: combine(kInside,
// costs)). With d = in - out, which is -1, 0 or 1, these come to: a clear bit raises d by one
// (at most to 1) and keeps out; a set bit lowers d by one (at least to -1) and adds one to out
// unless d was -1.
struct Step {
  std::int8_t d;    // d after the bits
  std::int8_t out;  // what they add to out
};

Step step_bits(std::int32_t d, std::uint32_t bits, std::int32_t count) {
  std::int32_t out = 0;
  for (std::int32_t level = 0; level < count; ++level) {
    if (bits >> level & 1) {
      out += d >= 0 ? 1 : 0;
      d = std::max(d - 1, -1);
    } else {
      d = std::min(d + 1, 1);
    }
  }
  return {static_cast<std::int8_t>(d), static_cast<std::int8_t>(out)};
}

// Up to eight levels at a time: indexed by d + 1, the number of bits (0 to 8) and their value.
using StepTable = std::array<std::array<std::array<Step, 256>, 9>, 3>;

const StepTable& steps() {
  static const StepTable table = [] {
    StepTable t{};
    for (std::int32_t d = -1; d <= 1; ++d) {
      for (std::int32_t count = 0; count <= 8; ++count) {
        for (std::uint32_t bits = 0; bits < (1u << count); ++bits) {
          t[d + 1][count][bits] = step_bits(d, bits, count);
        }
      }
    }
    return t;
  }();
  return table;
}

Costs from_start(std::uint64_t x, std::int32_t t) {
  const StepTable& table = steps();
  std::int32_t out = kInside.out, d = kInside.in - kInside.out;
  for (std::int32_t level = 0; level < t; level += 8) {
    const std::int32_t count = std::min(t - level, 8);
    const Step step = table[d + 1][count][(x >> level) & 0xff];
    out += step.out;
    d = step.d;
  }
  return {out + d, out};
}

// The smallest aligned block of [low, high] (free_bits > 0) splits into a lower half holding
// [a, half], the mirror image of [0, half - a], and an upper half holding [0, b - half - 1].
struct Halves {
  Costs lower, upper;
};

Halves halves(std::uint64_t low, std::uint64_t high, std::int32_t free_bits) {
  const std::uint64_t block = low_bits(free_bits);
  const std::uint64_t half = block >> 1;
  const std::uint64_t a = low & block, b = high & block;
  return {from_start(half - a, free_bits - 1), from_start(b - half - 1, free_bits - 1)};
}

// The costs of the block of `free_bits` free bits starting at `first`, by the recursion itself.
Costs block_costs(std::uint64_t first, std::int32_t free_bits, std::uint64_t low,
                  std::uint64_t high) {
  const std::uint64_t last = first | low_bits(free_bits);
  if (last < low || first > high) return kOutside;
  if (low <= first && last <= high) return kInside;
  const std::uint64_t mid = first | low_bits(free_bits - 1);
  return combine(block_costs(first, free_bits - 1, low, high),
                 block_costs(mid + 1, free_bits - 1, low, high));
}

// Appends the entries inside the block of `free_bits` free bits starting at `first`, for keys
// that inherit `inherited`.
void append_block(std::uint64_t first, std::int32_t free_bits, std::uint64_t low,
                  std::uint64_t high, Action inherited, std::int32_t width,
                  std::vector<Entry>& entries) {
  const std::uint64_t last = first | low_bits(free_bits);
  const bool outside = last < low || first > high;
  if (outside || (low <= first && last <= high)) {
    const Action wanted = outside ? Action::out : Action::in;
    if (inherited != wanted) entries.push_back(block_entry(first, free_bits, wanted, width));
    return;
  }
  const std::uint64_t mid = first | low_bits(free_bits - 1);
  const Costs lower = block_costs(first, free_bits - 1, low, high);
  const Costs upper = block_costs(mid + 1, free_bits - 1, low, high);
  const Action other = inherited == Action::in ? Action::out : Action::in;
  // Keeping the inheritance wins ties: it needs no entry for the block itself.
  const bool keep = lower.inherits(inherited) + upper.inherits(inherited) <=
                    1 + lower.inherits(other) + upper.inherits(other);
  const Action inner = keep ? inherited : other;
  append_block(first, free_bits - 1, low, high, inner, width, entries);
  append_block(mid + 1, free_bits - 1, low, high, inner, width, entries);
  if (!keep) entries.push_back(block_entry(first, free_bits, other, width));
}

}  // namespace

std::uint64_t cost(std::int32_t, std::uint64_t low, std::uint64_t high) {
  // The blocks above the smallest one hold it and a block outside the range, so inheriting
  // `out` they cost what it costs.
  const std::int32_t free_bits = std::bit_width(low ^ high);
  if (free_bits == 0) return 1;
  const Halves parts = halves(low, high, free_bits);
  return static_cast<std::uint64_t>(combine(parts.lower, parts.upper).out);
}

std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  // Only the smallest block holding the range needs entries (see cost).
  const std::int32_t free_bits = std::bit_width(low ^ high);
  std::vector<Entry> list;
  append_block(low & ~low_bits(free_bits), free_bits, low, high, Action::out, width, list);
  return list;
}

// Inside a block of s free bits the two halves' costs come from [0, x] and [0, y] for x and y
// below 2^(s-1), independently. The costs of [0, x] over all x of t bits take few values, so they
// are counted level by level; the block's cost inheriting `out` is the sum of the halves' costs
// inheriting `out`, less one exactly when both halves cost one less inheriting `in`.
const std::vector<BlockCounts>& block_counts() {
  static const std::vector<BlockCounts> table = [] {
    std::vector<BlockCounts> blocks(kMaxWidth + 1);
    blocks[0] = {{0, 1}, {0, 1}};
    // The number of x < 2^t whose [0, x] has each pair of costs, for t = s - 1.
    std::map<std::pair<std::int32_t, std::int32_t>, BigInt> level{{{kInside.in, kInside.out}, 1}};
    for (std::int32_t s = 1; s <= kMaxWidth; ++s) {
      // Histograms of the out cost over all x, and over the x that cost one less inheriting in.
      Histogram any, cheaper_in;
      for (const auto& [costs, count] : level) {
        add_count(any, costs.second, count);
        if (costs.first < costs.second) add_count(cheaper_in, costs.second, count);
      }
      Histogram& ranges = blocks[s].ranges;
      ranges = convolve(any, any);
      const Histogram both = convolve(cheaper_in, cheaper_in);
      for (std::size_t c = 1; c < both.size(); ++c) {
        add_count(ranges, static_cast<std::int32_t>(c), -both[c]);
        add_count(ranges, static_cast<std::int32_t>(c) - 1, both[c]);
      }
      trim(ranges);
      // Beginning the block: the lower half is inside (costs 0 inheriting in, 1 out), so the
      // block costs one more than the upper half's cheaper inheritance.
      Histogram& from_start = blocks[s].from_start;
      for (const auto& [costs, count] : level) {
        add_count(from_start, 1 + std::min(costs.first, costs.second), count);
      }
      trim(from_start);

      std::map<std::pair<std::int32_t, std::int32_t>, BigInt> next;
      for (const auto& [costs, count] : level) {
        for (const Costs grown : {combine(Costs{costs.first, costs.second}, kOutside),
                                  combine(kInside, Costs{costs.first, costs.second})}) {
          next[{grown.in, grown.out}] += count;
        }
      }
      level = std::move(next);
    }
    return blocks;
  }();
  return table;
}

}  // namespace splitcoding::optimal
