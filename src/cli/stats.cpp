// splitcoding stats: exact figures of every scheme over all ranges (or the extremal ones) of each
// width, counted rather than enumerated.
#include <memory>

#include "commands.hpp"
#include "options.hpp"
#include "range/counting.hpp"
#include "range/schemes.hpp"
#include "report/figures.hpp"

namespace splitcoding {
namespace {

// The CSV and the text table both take the average from here as finished digits, so they show the
// same figure for the same width and scheme.
std::string ratio(const WidthFigures& figures, std::size_t scheme) {
  return average_entries(figures, scheme).digits;
}

// Split coding against another scheme, in percent of that scheme's entries.
std::string versus_split(const WidthFigures& figures, std::size_t scheme) {
  // Both are references, which avoids copying big integers that are only read.
  const BigInt& split = figures.entries[static_cast<std::size_t>(Scheme::split)];
  const BigInt& other = figures.entries[scheme];
  // The absolute value drops the sign, so the result says how far apart the two are and not which
  // is smaller: 90 against 120 gives 30 * 100 / 120, or 25 percent. There is no case for zero, so
  // the other scheme's total must be positive.
  return exact_decimal(abs(other - split) * 100, other, 2) + "%";
}

// One row a width in both forms. CSV has three columns a scheme with fixed names; only the text
// table adds the comparison with split coding.
void write_summary_table(const std::vector<WidthFigures>& widths, Format format,
                         std::ostream& out) {
  if (format == Format::csv) {
    out << "width,ranges";
    for (const SchemeInfo& scheme : kSchemes) {
      out << ',' << scheme.name << "_entries," << scheme.name << "_ratio," << scheme.name << "_max";
    }
    out << '\n';
    for (const WidthFigures& figures : widths) {
      out << figures.width << ',' << figures.ranges;
      for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        out << ',' << figures.entries[i] << ',' << ratio(figures, i) << ','
            << max_cost(figures.histograms[i]);
      }
      out << '\n';
    }
    return;
  }
  std::vector<std::vector<std::string>> table{{"width", "ranges"}};
  for (const SchemeInfo& scheme : kSchemes) {
    const std::string name(scheme.name);
    // The loop over the widths below repeats this pattern of three cells and an optional fourth;
    // the two have to change together.
    table[0].insert(table[0].end(), {name + " entries", name + " avg", name + " max"});
    if (!scheme.versus_split.empty()) table[0].emplace_back(scheme.versus_split);
  }
  for (const WidthFigures& figures : widths) {
    // Valid until the next row is added to the table, so it is taken anew for each width.
    std::vector<std::string>& row =
        table.emplace_back(std::vector{std::to_string(figures.width), figures.ranges.str()});
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
      row.insert(row.end(), {figures.entries[i].str(), ratio(figures, i),
                             std::to_string(max_cost(figures.histograms[i]))});
      if (!kSchemes[i].versus_split.empty()) row.push_back(versus_split(figures, i));
    }
  }
  out << aligned_table(table);
}

// In a histogram the index is the number of entries and the value is how many ranges take that
// many. CSV writes one line for each pair of scheme and cost, and text writes a grid for each
// width with the schemes side by side.
void write_histogram_tables(const std::vector<WidthFigures>& widths, Format format, RangeSet set,
                            std::ostream& out) {
  if (format == Format::csv) out << "width,scheme,entries,ranges\n";
  for (const WidthFigures& figures : widths) {
    if (format == Format::csv) {
      for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        const Histogram& histogram = figures.histograms[i];
        for (std::size_t cost = 0; cost < histogram.size(); ++cost) {
          // Costs that no range has are left out of the CSV, whereas the grid below shows them as
          // 0 to keep its columns filled.
          if (histogram[cost] != 0) {
            out << figures.width << ',' << kSchemes[i].name << ',' << cost << ',' << histogram[cost]
                << '\n';
          }
        }
      }
      // The CSV lines of this width are complete, and the rest of the loop body is for text only.
      continue;
    }
    if (&figures != &widths.front()) out << '\n';
    out << "w = " << figures.width << ", " << figures.ranges
        << (set == RangeSet::extremal ? " extremal ranges\n" : " ranges\n");
    std::vector<std::vector<std::string>> table{{"entries"}};
    // Becomes the length of the longest histogram, one past the highest cost. With lengths 5 and 8
    // the rows run from 1 to 7, and the shorter scheme shows 0 from 5 on.
    std::size_t costs = 0;
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
      table[0].push_back(std::string(kSchemes[i].name) + " ranges");
      costs = std::max(costs, figures.histograms[i].size());
    }
    // Starts at 1 because a range takes at least one entry.
    for (std::size_t cost = 1; cost < costs; ++cost) {
      std::vector<std::string>& row = table.emplace_back(std::vector{std::to_string(cost)});
      for (const Histogram& histogram : figures.histograms) {
        // The histograms differ in length, so the bound is tested before the element is read.
        row.push_back(cost < histogram.size() ? histogram[cost].str() : "0");
      }
    }
    out << aligned_table(table);
  }
}

// Serves both the totals and the histograms: the flag is handed on to visit_width_figures, so JSON
// needs no second writer.
void write_json(const std::vector<WidthFigures>& widths, bool histogram, std::ostream& out) {
  std::string text = "[";
  append_object_lines(text, widths, [&](JsonMembers& members, const WidthFigures& figures) {
    visit_width_figures(figures, histogram, members);
  });
  out << text << "\n]\n";
}

struct StatsOptions {
  std::string widths;
  std::string format = "text";
  bool histogram = false;
  bool extremal = false;
};

}  // namespace

// Adds the options and returns the action that reads them after parsing. The shared pointer
// captured there keeps the fields the parser writes to alive. The default span stands twice, as
// "1-32" here and as {1, 32} in the action, and both must change together.
Command add_stats_command(CLI::App& app) {
  auto options = std::make_shared<StatsOptions>();
  CLI::App* command = add_command(
      app, "stats",
      "Exact entry counts of every scheme over all ranges of each width, counted rather than "
      "enumerated, at any width up to 64. The schemes: " +
          scheme_descriptions() + ".",
      "0 on success, 1 when the output could not be written, 2 for a usage error.");
  const CLI::Option* widths =
      add_widths(command, options->widths, "Key widths, A or A-B (1 to 64)", "1-32");
  add_format(command, options->format, "Output format: text, csv or json");
  command->add_flag("--histogram", options->histogram,
                    "Give the number of ranges at each cost instead of the totals");
  command->add_flag(
      "--extremal", options->extremal,
      "Count only the extremal ranges, the 2^(w+1) - 1 that begin at key 0 or end at the "
      "largest key");
  return {command, [options, widths](std::ostream& out) {
            const WidthSpan span = widths_or(widths, options->widths, {1, 32}, kMaxWidth);
            const Format format =
                parse_format(options->format, {Format::text, Format::csv, Format::json});
            // At width 2, four ranges begin at 0 and four end at 3, and 0-3 is in both groups, so
            // the extremal set has 7 ranges, which is 2^3 - 1.
            const RangeSet set = options->extremal ? RangeSet::extremal : RangeSet::all;
            // From here on the name hides the captured option, which widths_or has already used.
            std::vector<WidthFigures> widths;
            // All widths are counted before the first is written, and the last one is included.
            for (std::int32_t width = span.first; width <= span.last; ++width) {
              widths.push_back(count_width(width, set));
            }
            // JSON is tested first because its writer handles histograms itself. The two table
            // writers take every format other than csv as text, so json must not reach them.
            if (format == Format::json) {
              write_json(widths, options->histogram, out);
            } else if (options->histogram) {
              write_histogram_tables(widths, format, set, out);
            } else {
              write_summary_table(widths, format, out);
            }
          }};
}

}  // namespace splitcoding
