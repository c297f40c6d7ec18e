/*
 * Counts every scheme over one set of ranges and derives exact averages: count_width fills
 * WidthFigures, which average_entries later divides.
 */
#include "figures.hpp"

#include "range/counting.hpp"

namespace splitcoding {

std::string_view action_name(Action action) {
  return name_in(kActionNames, action, "not an action");
}

WidthFigures count_width(std::int32_t width, RangeSet set) {
  WidthFigures figures{width, 0, {}, {}};
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    figures.histograms[i] = histogram(kSchemes[i].scheme, width, set);
    figures.entries[i] = entry_count(figures.histograms[i]);
  }
  // The schemes are all counted over the same ranges, so one histogram's total serves them all.
  figures.ranges = range_count(figures.histograms[0]);
  return figures;
}

Decimal average_entries(const WidthFigures& figures, std::size_t scheme) {
  return {exact_decimal(figures.entries[scheme], figures.ranges, 6)};
}

}  // namespace splitcoding
