// The closed forms of the two bit counts that split coding's cost rests on (see cost_from_start
// in range/encoder.hpp), in the encoder's terms (its key width `w`): checked against the literal
// bit walks of literal_encoder.hpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "range/encoder.hpp"

namespace splitcoding {

// Mask of the low `bits` bits, for 0 <= bits <= 31.
constexpr std::uint32_t low_mask(std::int32_t bits) {
  return (std::uint32_t{1} << bits) - 1;
}

// Set bits among the low w - p bits of x + 1. For x inside an aligned block of prefix length p,
// below its last key, this is the direct cover of [block start, x].
inline std::int32_t lemma1(std::int32_t x, std::int32_t p) {
  const std::int32_t bits = std::max(w - p, 0);
  return std::popcount(static_cast<std::uint32_t>(x + 1) & low_mask(bits));
}

// Clear bits among the low w - p bits of x - 1. For x inside an aligned block of prefix length p,
// above its first key, this is the direct cover of [x, block end].
inline std::int32_t lemma2(std::int32_t x, std::int32_t p) {
  const std::int32_t bits = std::max(w - p, 0);
  return bits - std::popcount(static_cast<std::uint32_t>(x - 1) & low_mask(bits));
}

}  // namespace splitcoding
