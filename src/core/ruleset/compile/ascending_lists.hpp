// Lists of rule numbers in increasing order, written as the gaps between them, seven bits a byte
// (the last byte of each gap below 128): the order stage keeps the earlier rules each rule
// overlaps this way. Those are most of the pairs of large overlapping sets, hundreds of millions,
// and mostly close together, so that a gap takes one byte where a number takes four.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace splitcoding {

// Appends the list of the numbers `ascending` (in increasing order). The bytes are written
// through a pointer into room made first (a gap takes five bytes at most), not pushed one by one:
// on 30 overlapping copies of ipc1 pushing them took 2% of the run.
inline void append_ascending(std::vector<std::uint8_t>& bytes,
                             std::span<const std::uint32_t> ascending) {
  constexpr std::size_t kMostGapBytes = 5;
  const std::size_t at = bytes.size();
  bytes.resize(at + kMostGapBytes * ascending.size());
  std::uint8_t* next = bytes.data() + at;
  std::uint32_t previous = 0;
  for (const std::uint32_t y : ascending) {
    std::uint32_t gap = y - previous;
    for (; gap >= 128; gap >>= 7) *next++ = static_cast<std::uint8_t>(gap & 127) | 128;
    *next++ = static_cast<std::uint8_t>(gap);
    previous = y;
  }
  bytes.resize(static_cast<std::size_t>(next - bytes.data()));
}

// Calls visit(y) for each number of a list append_ascending wrote, in increasing order.
template <class Visit>
void for_each_ascending(std::span<const std::uint8_t> bytes, Visit visit) {
  std::uint32_t y = 0, gap = 0;
  std::int32_t shift = 0;
  for (const std::uint8_t byte : bytes) {
    gap |= static_cast<std::uint32_t>(byte & 127) << shift;
    if (byte & 128) {
      shift += 7;
      continue;
    }
    y += gap;
    visit(y);
    gap = 0;
    shift = 0;
  }
}

// Sorts lists of distinct numbers, such as the candidates a rule's query found (each once). The
// order stage's lists run to thousands of numbers close together, and sorting them took an eighth
// of the time of compiling 30 overlapping copies of fw1: a list whose numbers are dense in their
// span is set in a bitmap of that span instead and read back in order, which takes a word's look
// per 64 numbers of the span and no comparisons. Sparse lists are sorted as usual, where the bitmap
// would be mostly empty words.
class DistinctSort {
 public:
  void sort(std::span<std::uint32_t> numbers) {
    if (numbers.empty()) return;
    const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
    const std::uint32_t first_word = *low / 64;
    const std::size_t words = *high / 64 - first_word + 1;
    if (words > kDenseWordsPerNumber * numbers.size()) {
      std::sort(numbers.begin(), numbers.end());
      return;
    }
    if (bits_.size() < words) bits_.resize(words, 0);
    for (const std::uint32_t y : numbers) {
      bits_[y / 64 - first_word] |= std::uint64_t{1} << (y % 64);
    }
    auto next = numbers.begin();
    for (std::size_t w = 0; w < words; ++w) {
      // Each word is left cleared for the next list.
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        *next++ = static_cast<std::uint32_t>((first_word + w) * 64 +
                                             static_cast<std::size_t>(std::countr_zero(word)));
      }
      bits_[w] = 0;
    }
  }

 private:
  // A list is dense when its span has at most this many words of 64 numbers per number in it.
  static constexpr std::size_t kDenseWordsPerNumber = 8;
  std::vector<std::uint64_t> bits_;  // all clear between lists
};

}  // namespace splitcoding
