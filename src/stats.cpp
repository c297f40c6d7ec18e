#include "stats.hpp"

#include <algorithm>
#include <string>

namespace splitcoding {
namespace {

void add_count(Histogram& histogram, std::int32_t cost, const BigInt& ranges) {
  if (histogram.size() <= static_cast<std::size_t>(cost)) histogram.resize(cost + 1);
  histogram[cost] += ranges;
}

void add_scaled(Histogram& into, const Histogram& from, const BigInt& factor) {
  for (std::size_t cost = 0; cost < from.size(); ++cost) {
    if (from[cost] != 0) add_count(into, static_cast<std::int32_t>(cost), from[cost] * factor);
  }
}

// The costs of pairs of independent parts.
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
  for (std::int32_t i = 1; i <= k; ++i) result = result * (n - k + i) / i;
  return result;
}

BigInt power_of_two(std::int32_t exponent) {
  return BigInt{1} << exponent;
}

// Split-coding costs of the ranges [0, x] for every x of bit width t, each priced in its own
// smallest block: the cheaper of the direct cover, popcount(x + 1), and the complement form, one
// more than the clear bits of x below its top bit.
Histogram start_costs_of_width(std::int32_t t) {
  Histogram costs;
  add_count(costs, 1, 1);  // x = 0 (t = 0), or the whole block x = 2^t - 1
  // Otherwise the t - 1 bits below the top one hold c ones and end in exactly r < t - 1 ones, so
  // bit r is clear and the C(t - 2 - r, c - r) choices above it are free. Such an x has
  // popcount 1 + c and popcount(x + 1) = c - r + 2.
  for (std::int32_t r = 0; r <= t - 2; ++r) {
    for (std::int32_t c = r; c <= t - 2; ++c) {
      add_count(costs, std::min(c - r + 2, t - c), binomial(t - 2 - r, c - r));
    }
  }
  return costs;
}

struct BlockCosts {
  Histogram split;
  Histogram prefix;
};

// Costs of the ranges whose smallest block has s >= 1 free bits, counted inside one such block.
// With offsets a < 2^(s-1) <= b inside the block, a range either begins the block (a = 0), ends
// it (b = 2^s - 1) or splits into [a, 2^(s-1) - 1] and [2^(s-1), b], two independent parts.
const std::vector<BlockCosts>& block_costs() {
  static const std::vector<BlockCosts> table = [] {
    std::vector<BlockCosts> blocks(kMaxStatsWidth + 1);
    Histogram shorter = start_costs_of_width(0);  // [0, x] for every x of bit width below s
    for (std::int32_t s = 1; s <= kMaxStatsWidth; ++s) {
      const Histogram full = start_costs_of_width(s);
      Histogram& split = blocks[s].split;
      add_scaled(split, full, 1);  // begins the block: [0, b]
      add_scaled(split, full, 1);  // ends it: the mirror image, less the whole block counted twice
      add_count(split, 1, -1);
      // Split parts: mirrored [0, x] and [0, y] with x, y <= 2^(s-1) - 2.
      Histogram part = shorter;
      add_count(part, 1, -1);
      add_scaled(split, convolve(part, part), 1);
      add_scaled(shorter, full, 1);

      // Prefix expansion: no prefix but the whole block crosses its middle, so the cover is the
      // covers of the two parts, popcount(x + 1) + popcount(y + 1) for x, y < 2^(s-1).
      Histogram part_cover;
      add_count(part_cover, 1, 1);  // x + 1 = 2^(s-1)
      for (std::int32_t k = 1; k <= s - 1; ++k) add_count(part_cover, k, binomial(s - 1, k));
      Histogram& prefix = blocks[s].prefix;
      prefix = convolve(part_cover, part_cover);
      add_count(prefix, 2, -1);  // the whole block is one prefix, not two halves
      add_count(prefix, 1, 1);
    }
    return blocks;
  }();
  return table;
}

void trim(Histogram& histogram) {
  while (!histogram.empty() && histogram.back() == 0) histogram.pop_back();
}

}  // namespace

WidthStats count_width(std::int32_t width) {
  WidthStats stats{width, {}, {}};
  const BigInt single_keys = power_of_two(width);
  add_count(stats.split, 1, single_keys);
  add_count(stats.prefix, 1, single_keys);
  for (std::int32_t s = 1; s <= width; ++s) {
    const BigInt blocks = power_of_two(width - s);
    add_scaled(stats.split, block_costs()[s].split, blocks);
    add_scaled(stats.prefix, block_costs()[s].prefix, blocks);
  }
  trim(stats.split);
  trim(stats.prefix);
  return stats;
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

std::int32_t max_cost(const Histogram& histogram) {
  for (std::size_t cost = histogram.size(); cost-- > 0;) {
    if (histogram[cost] != 0) return static_cast<std::int32_t>(cost);
  }
  return 0;
}

std::string exact_decimal(const BigInt& numerator, const BigInt& denominator, int places) {
  BigInt scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  const BigInt rounded = (2 * numerator * scale + denominator) / (2 * denominator);
  std::string digits = rounded.str();
  if (places == 0) return digits;
  if (digits.size() <= static_cast<std::size_t>(places)) {
    digits.insert(0, places + 1 - digits.size(), '0');
  }
  digits.insert(digits.size() - places, 1, '.');
  return digits;
}

namespace {

struct Summary {
  BigInt ranges, split_entries, prefix_entries;
  std::string split_ratio, prefix_ratio, saving;
};

Summary summarize(const WidthStats& stats) {
  Summary summary{
      range_count(stats.split), entry_count(stats.split), entry_count(stats.prefix), {}, {}, {}};
  summary.split_ratio = exact_decimal(summary.split_entries, summary.ranges, 6);
  summary.prefix_ratio = exact_decimal(summary.prefix_entries, summary.ranges, 6);
  summary.saving = exact_decimal((summary.prefix_entries - summary.split_entries) * 100,
                                 summary.prefix_entries, 2);
  return summary;
}

std::string json_histogram(const Histogram& histogram) {
  std::string object = "{";
  for (std::size_t cost = 0; cost < histogram.size(); ++cost) {
    if (histogram[cost] == 0) continue;
    if (object.size() > 1) object += ", ";
    object += "\"" + std::to_string(cost) + "\": " + histogram[cost].str();
  }
  return object + "}";
}

void write_summary_table(const std::vector<WidthStats>& widths, Format format, std::ostream& out) {
  std::vector<std::vector<std::string>> table;
  if (format == Format::text) {
    table.push_back({"width", "ranges", "split entries", "split avg", "split max", "prefix entries",
                     "prefix avg", "prefix max", "saving"});
  } else if (format == Format::csv) {
    out << "width,ranges,split_entries,split_ratio,split_max,prefix_entries,prefix_ratio,"
           "prefix_max\n";
  }
  for (const WidthStats& stats : widths) {
    const Summary s = summarize(stats);
    const std::string width = std::to_string(stats.width);
    const std::string split_max = std::to_string(max_cost(stats.split));
    const std::string prefix_max = std::to_string(max_cost(stats.prefix));
    if (format == Format::text) {
      table.push_back({width, s.ranges.str(), s.split_entries.str(), s.split_ratio, split_max,
                       s.prefix_entries.str(), s.prefix_ratio, prefix_max, s.saving + "%"});
    } else if (format == Format::csv) {
      out << width << ',' << s.ranges << ',' << s.split_entries << ',' << s.split_ratio << ','
          << split_max << ',' << s.prefix_entries << ',' << s.prefix_ratio << ',' << prefix_max
          << '\n';
    }
  }
  if (format == Format::text) out << aligned_table(table);
}

void write_histogram_tables(const std::vector<WidthStats>& widths, Format format,
                            std::ostream& out) {
  if (format == Format::csv) out << "width,scheme,entries,ranges\n";
  for (const WidthStats& stats : widths) {
    if (format == Format::csv) {
      for (const auto& [scheme, histogram] :
           {std::pair{"split", &stats.split}, std::pair{"prefix", &stats.prefix}}) {
        for (std::size_t cost = 0; cost < histogram->size(); ++cost) {
          if ((*histogram)[cost] != 0) {
            out << stats.width << ',' << scheme << ',' << cost << ',' << (*histogram)[cost] << '\n';
          }
        }
      }
      continue;
    }
    if (&stats != &widths.front()) out << '\n';
    out << "w = " << stats.width << ", " << range_count(stats.split) << " ranges\n";
    std::vector<std::vector<std::string>> table{{"entries", "split ranges", "prefix ranges"}};
    const std::size_t costs = std::max(stats.split.size(), stats.prefix.size());
    for (std::size_t cost = 1; cost < costs; ++cost) {
      const auto cell = [cost](const Histogram& h) {
        return cost < h.size() ? h[cost].str() : std::string("0");
      };
      table.push_back({std::to_string(cost), cell(stats.split), cell(stats.prefix)});
    }
    out << aligned_table(table);
  }
}

void write_json(const std::vector<WidthStats>& widths, bool histogram, std::ostream& out) {
  out << '[';
  for (const WidthStats& stats : widths) {
    const Summary s = summarize(stats);
    out << (&stats == &widths.front() ? "\n  " : ",\n  ") << "{\"width\": " << stats.width
        << ", \"ranges\": " << s.ranges << ", \"split_entries\": " << s.split_entries
        << ", \"split_ratio\": " << s.split_ratio << ", \"split_max\": " << max_cost(stats.split)
        << ", \"prefix_entries\": " << s.prefix_entries << ", \"prefix_ratio\": " << s.prefix_ratio
        << ", \"prefix_max\": " << max_cost(stats.prefix);
    if (histogram) {
      out << ", \"split_histogram\": " << json_histogram(stats.split)
          << ", \"prefix_histogram\": " << json_histogram(stats.prefix);
    }
    out << '}';
  }
  out << "\n]\n";
}

}  // namespace

void write_stats(std::int32_t first, std::int32_t last, Format format, bool histogram,
                 std::ostream& out) {
  std::vector<WidthStats> widths;
  for (std::int32_t width = first; width <= last; ++width) widths.push_back(count_width(width));
  if (format == Format::json) {
    write_json(widths, histogram, out);
  } else if (histogram) {
    write_histogram_tables(widths, format, out);
  } else {
    write_summary_table(widths, format, out);
  }
}

}  // namespace splitcoding
