// The encoder on one slice of w = 16 ranges, all ranges starting at a few spread-out keys, in the
// sweep's loop shape: one row per start, its entries summed in 32 bits.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "range/encoder.hpp"
#include "support/literal_encoder.hpp"

namespace {

constexpr std::int32_t kWidth = 16;
constexpr std::int32_t kTop = (1 << kWidth) - 1;
constexpr std::int32_t kStarts[] = {0, 1, 4095, 21845, 32767, 32768, 43690, 65000};

std::int64_t slice_ranges() {
  std::int64_t ranges = 0;
  for (const std::int32_t low : kStarts) ranges += kTop - low + 1;
  return ranges;
}

template <auto& width_var, auto& total_var, auto encode>
void encode_slice(benchmark::State& state) {
  width_var = kWidth;
  for (auto _ : state) {
    std::int64_t entries = 0;
    for (const std::int32_t low : kStarts) {
      std::int32_t row_entries = 0;
      for (std::int32_t high = low; high <= kTop; ++high) {
        encode(low, high, kWidth);
        row_entries += total_var;
        total_var = 0;
      }
      entries += row_entries;
    }
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * slice_ranges());
}

void Literal(benchmark::State& state) {
  encode_slice<literal::w, literal::total, literal::encoding>(state);
}
void Fast(benchmark::State& state) {
  encode_slice<splitcoding::w, splitcoding::total, splitcoding::encoding>(state);
}

BENCHMARK(Literal);
BENCHMARK(Fast);

}  // namespace

BENCHMARK_MAIN();
