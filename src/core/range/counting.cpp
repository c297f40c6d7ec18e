/*
 * Does exact arithmetic on histograms whose index is a cost and whose element is a count.
 * add_scaled and convolve skip zero terms and write through add_count, which grows the vector on
 * demand. Counts that cancel can leave zeros at the end until trim drops them.
 */
#include "counting.hpp"

namespace splitcoding {

void add_count(Histogram& histogram, std::int32_t cost, const BigInt& ranges) {
  if (histogram.size() <= static_cast<std::size_t>(cost)) histogram.resize(cost + 1);
  histogram[cost] += ranges;
}

void add_scaled(Histogram& into, const Histogram& from, const BigInt& factor) {
  for (std::size_t cost = 0; cost < from.size(); ++cost) {
    if (from[cost] != 0) add_count(into, static_cast<std::int32_t>(cost), from[cost] * factor);
  }
}

Histogram convolve(const Histogram& x, const Histogram& y) {
  Histogram sum;
  for (std::size_t i = 0; i < x.size(); ++i) {
    for (std::size_t j = 0; j < y.size(); ++j) {
      if (x[i] != 0 && y[j] != 0) add_count(sum, static_cast<std::int32_t>(i + j), x[i] * y[j]);
    }
  }
  return sum;
}

BigInt binomial(std::int32_t n, std::int32_t k) {
  BigInt result = 1;
  // Multiplying first keeps each division exact, as step i leaves C(n - k + i, i): for n = 5, k =
  // 2 the result goes 1, 4, 10.
  for (std::int32_t i = 1; i <= k; ++i) result = result * (n - k + i) / i;
  return result;
}

void trim(Histogram& histogram) {
  while (!histogram.empty() && histogram.back() == 0) histogram.pop_back();
}

BigInt range_count(const Histogram& histogram) {
  BigInt ranges = 0;
  for (const BigInt& count : histogram) ranges += count;
  return ranges;
}

BigInt entry_count(const Histogram& histogram) {
  BigInt entries = 0;
  for (std::size_t cost = 0; cost < histogram.size(); ++cost) entries += histogram[cost] * cost;
  return entries;
}

int max_cost(const Histogram& histogram) {
  // Decrementing inside the test lets the unsigned index reach 0 without wrapping.
  for (std::size_t cost = histogram.size(); cost-- > 0;) {
    if (histogram[cost] != 0) return static_cast<int>(cost);
  }
  return 0;
}

std::string exact_decimal(const BigInt& numerator, const BigInt& denominator, int places) {
  BigInt scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  // For 1/8 at 2 places this is 208 / 16 = 13.
  const BigInt rounded = (2 * numerator * scale + denominator) / (2 * denominator);
  std::string digits = rounded.str();
  if (places == 0) return digits;
  // Pads so that a digit precedes the point: 13 becomes 013, then 0.13.
  if (digits.size() <= static_cast<std::size_t>(places)) {
    digits.insert(0, places + 1 - digits.size(), '0');
  }
  digits.insert(digits.size() - places, 1, '.');
  return digits;
}

}  // namespace splitcoding
