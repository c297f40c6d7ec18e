// Exact counting helpers for cost histograms.
#pragma once

#include <cstdint>
#include <splitcoding/splitcoding.hpp>
#include <string>

namespace splitcoding {

// The cost histograms of the ranges whose smallest aligned block is one given block, for blocks
// of 0 to 64 free bits (a block of 0 free bits is a single key). Every range of a key width is
// counted by adding these up over the blocks of the width.
//
// The contract: a scheme counted this way prices a range by its place inside its smallest aligned
// block alone, the same in every block of the same size and at every key width. A scheme whose
// cost also depends on the width (one that complements the whole key space, say) leaves
// SchemeInfo::block_counts null and counts each width itself through
// SchemeInfo::width_histogram.
struct BlockCounts {
  Histogram ranges;      // every range whose smallest aligned block is the block
  Histogram from_start;  // those of them that begin at the block's first key
};

// Adds `ranges` ranges at `cost` (a negative count takes them away).
void add_count(Histogram& histogram, std::int32_t cost, const BigInt& ranges);

// Adds `from` times `factor`.
void add_scaled(Histogram& into, const Histogram& from, const BigInt& factor);

// The costs of pairs of independent parts: sum[i + j] += x[i] * y[j].
Histogram convolve(const Histogram& x, const Histogram& y);

BigInt binomial(std::int32_t n, std::int32_t k);

inline BigInt power_of_two(std::int32_t exponent) {
  return BigInt{1} << exponent;
}

// Drops trailing zero counts.
void trim(Histogram& histogram);

// numerator / denominator rounded half up to `places` decimals, exactly.
std::string exact_decimal(const BigInt& numerator, const BigInt& denominator, int places);

}  // namespace splitcoding
