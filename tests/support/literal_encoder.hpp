// A literal transcription of the encoder's bit walks: lemma1 and lemma2 test one bit position at a
// time, and the first differing bit is searched for from the top down. Slow and plain on purpose:
// it is the reference the fast encoder is checked and timed against.
#pragma once

#include <cstdint>

namespace literal {

inline std::int32_t w = 0;
inline std::int32_t total = 0;

inline std::int32_t lemma1(std::int32_t x, std::int32_t p) {
  std::int32_t count = 0;
  for (std::int32_t n = w - p - 1; n >= 0; --n) {
    if (((1 << n) & (x + 1)) > 0) ++count;
  }
  return count;
}

inline std::int32_t lemma2(std::int32_t x, std::int32_t p) {
  std::int32_t count = 0;
  for (std::int32_t n = w - p - 1; n >= 0; --n) {
    if ((((x - 1) >> n) & 1) == 0) ++count;
  }
  return count;
}

inline void encoding(std::int32_t low, std::int32_t high, std::int32_t width) {
  if (low == high) {
    total += 1;
    return;
  }
  std::int32_t k = 0;
  for (std::int32_t n = width - 1; (((low ^ high) >> n) & 1) == 0; --n) ++k;
  const std::int32_t s = width - k;
  const std::int32_t lo = (low >> s) << s;
  const std::int32_t hi = lo + (1 << s) - 1;
  if (low == lo && high == hi) {
    total += 1;
    return;
  }
  const std::int32_t p = w - width + k;
  if (low == lo) {
    const std::int32_t direct = lemma1(high, p);
    const std::int32_t rest = lemma2(high + 1, p);
    total += direct >= rest + 1 ? rest + 1 : direct;
    return;
  }
  if (high == hi) {
    const std::int32_t direct = lemma2(low, p);
    const std::int32_t rest = lemma1(low - 1, p);
    total += direct >= rest + 1 ? rest + 1 : direct;
    return;
  }
  const std::int32_t mid = (lo + hi) / 2;
  encoding(low, mid, s);
  encoding(mid + 1, high, s);
}

}  // namespace literal
