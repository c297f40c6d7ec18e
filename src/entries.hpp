// The TCAM entries of a range, in first-match order, at any key width up to 64.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "format.hpp"

namespace splitcoding {

enum class Action { in, out };
enum class Scheme { split, prefix };

// One prefix pattern: it matches the aligned block of 2^free_bits keys starting at `value`.
struct Entry {
  std::uint64_t value;
  std::int32_t free_bits;
  Action action;

  bool operator==(const Entry&) const = default;
};

constexpr std::int32_t kMaxEncodeWidth = 64;

// The minimal prefix cover of [low, high], every entry `in`. Requires low <= high.
std::vector<Entry> prefix_entries(std::uint64_t low, std::uint64_t high);

// The entries split coding uses for [low, high]: as many as the encoder counts. Requires
// low <= high.
std::vector<Entry> split_entries(std::uint64_t low, std::uint64_t high);

// The entry's pattern over `width` bits, most significant first: '0', '1' or '*'.
std::string pattern(const Entry& entry, std::int32_t width);

// The compared bits of a `width`-bit key: 1 where the pattern has 0 or 1.
std::uint64_t compare_mask(const Entry& entry, std::int32_t width);

// The encode command's output. Requires 1 <= width <= 64 and low <= high < 2^width.
void write_entries(std::int32_t width, std::uint64_t low, std::uint64_t high, Scheme scheme,
                   Format format, std::ostream& out);

}  // namespace splitcoding
