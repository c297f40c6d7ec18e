// Command-line wiring: options, dispatch to the commands, and the exit statuses.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "entries.hpp"
#include "rules.hpp"
#include "stats.hpp"
#include "sweep.hpp"

namespace {

using namespace splitcoding;

constexpr int kInputError = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kCommands[] = {"sweep", "stats", "encode", "rules"};

constexpr const char* kFooter =
    "\nWith no command, splitcoding runs the sweep: 'splitcoding [OPTIONS]' is 'splitcoding sweep "
    "[OPTIONS]'.\n"
    "Exit status: 0 on success (the sweep always succeeds), 1 for unreadable or malformed input "
    "data, 2 for a usage error.";

struct Options {
  std::string widths;
  std::string format = "text";
  bool histogram = false;
  std::string scheme = "split";
  std::string width, low, high;  // encode's positionals
  std::vector<std::string> files;
};

CLI::App* add_sweep(CLI::App& app, Options& options) {
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "Encode every range of every width in a span, time the encoder, and print one line per "
      "width: the average entries per range and the processor time per range.");
  sweep->add_option("--widths", options.widths, "Key widths to sweep, A or A-B (1 to 16)")
      ->type_name("A-B")
      ->default_str("1-16");
  sweep->add_option("--format", options.format, "Output format: text, csv or json")
      ->type_name("FORMAT")
      ->default_str("text");
  sweep->footer("\nExit status: 0 (the sweep always succeeds), 2 for a usage error.");
  return sweep;
}

CLI::App* add_stats(CLI::App& app, Options& options) {
  CLI::App* stats = app.add_subcommand(
      "stats",
      "Exact entry counts of split coding and of plain prefix expansion over all ranges of each "
      "width, counted rather than enumerated, at any width up to 64.");
  stats->add_option("--widths", options.widths, "Key widths, A or A-B (1 to 64)")
      ->type_name("A-B")
      ->default_str("1-32");
  stats->add_option("--format", options.format, "Output format: text, csv or json")
      ->type_name("FORMAT")
      ->default_str("text");
  stats->add_flag("--histogram", options.histogram,
                  "Give the number of ranges at each cost instead of the totals");
  stats->footer("\nExit status: 0 on success, 2 for a usage error.");
  return stats;
}

CLI::App* add_encode(CLI::App& app, Options& options) {
  CLI::App* encode = app.add_subcommand(
      "encode",
      "Print the TCAM entries of the range [LOW, HIGH] of WIDTH-bit keys in first-match order: a "
      "key is in the range exactly when the first entry that matches it says 'in'.");
  encode
      ->add_option("--scheme", options.scheme,
                   "split: split coding; prefix: the range's minimal prefix cover")
      ->type_name("SCHEME")
      ->default_str("split");
  encode
      ->add_option("--format", options.format,
                   "text: one 'PATTERN VALUE/MASK ACTION' line per entry; json: one object")
      ->type_name("FORMAT")
      ->default_str("text");
  encode->add_option("WIDTH", options.width, "Key width in bits, 1 to 64")
      ->type_name("")
      ->required();
  encode->add_option("LOW", options.low, "First key of the range, in decimal or 0x hex")
      ->type_name("")
      ->required();
  encode->add_option("HIGH", options.high, "Last key of the range, in decimal or 0x hex")
      ->type_name("")
      ->required();
  encode->footer("\nExit status: 0 on success, 2 for a usage error.");
  return encode;
}

CLI::App* add_rules(CLI::App& app, Options& options) {
  CLI::App* rules = app.add_subcommand(
      "rules",
      "Price the source and destination port ranges of classifier rule sets (ClassBench filter "
      "format) at 16 bits: split coding against prefix expansion, over all rules and over "
      "distinct ranges.");
  rules->add_option("--format", options.format, "Output format: text or json")
      ->type_name("FORMAT")
      ->default_str("text");
  rules->add_option("FILE", options.files, "Rule files; - reads standard input")
      ->type_name("")
      ->required();
  rules->footer(
      "\nExit status: 0 on success, 1 for a file that cannot be read or has a malformed line "
      "(then nothing is printed), 2 for a usage error.");
  return rules;
}

// WIDTH, LOW and HIGH of the encode command, checked.
struct RangeArguments {
  std::int32_t width;
  std::uint64_t low, high;
};

RangeArguments parse_range(const Options& options) {
  const auto number = [](std::string_view name, const std::string& text) {
    const std::optional<std::uint64_t> value = parse_unsigned(text);
    if (!value) {
      throw UsageError(std::string(name) + " '" + text +
                       "' is not a non-negative integer in decimal or 0x hex that fits 64 bits");
    }
    return *value;
  };
  const std::uint64_t width = number("WIDTH", options.width);
  const std::uint64_t low = number("LOW", options.low);
  const std::uint64_t high = number("HIGH", options.high);
  if (width < 1 || width > kMaxEncodeWidth) {
    throw UsageError("WIDTH " + options.width + " is out of range: it must lie in 1-64");
  }
  const std::uint64_t top = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  if (low > top || high > top) {
    throw UsageError("the range [" + options.low + ", " + options.high + "] does not fit " +
                     options.width + "-bit keys, whose largest is " + std::to_string(top));
  }
  if (low > high) throw UsageError("LOW " + options.low + " is above HIGH " + options.high);
  return {static_cast<std::int32_t>(width), low, high};
}

Scheme parse_scheme(const std::string& text) {
  if (text == "split") return Scheme::split;
  if (text == "prefix") return Scheme::prefix;
  throw UsageError("unknown --scheme '" + text + "': expected split or prefix");
}

WidthSpan widths_or(const Options& options, WidthSpan fallback, std::int32_t max_width) {
  return options.widths.empty() ? fallback : parse_widths(options.widths, max_width);
}

// Arguments as CLI11 takes them, with "sweep" put in front when no command is named.
std::vector<std::string> with_command(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0].starts_with('-') && args[0] != "-h" && args[0] != "--help")) {
    args.insert(args.begin(), "sweep");
  } else if (!args[0].starts_with('-') && std::find(std::begin(kCommands), std::end(kCommands),
                                                    args[0]) == std::end(kCommands)) {
    throw UsageError("unknown command '" + args[0] +
                     "': the commands are sweep, stats, encode and rules");
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector in reverse order
  return args;
}

int run(int argc, char** argv) {
  CLI::App app(
      "Measures what split coding costs when ranges of keys are stored in a ternary "
      "match table (TCAM).",
      "splitcoding");
  app.require_subcommand(0, 1);
  app.footer(kFooter);
  Options options;
  CLI::App* sweep = add_sweep(app, options);
  CLI::App* stats = add_stats(app, options);
  CLI::App* encode = add_encode(app, options);
  CLI::App* rules = add_rules(app, options);

  std::string help_hint = "splitcoding --help";
  try {
    std::vector<std::string> args = with_command(argc, argv);
    if (!args.back().starts_with('-')) help_hint = "splitcoding " + args.back() + " --help";
    try {
      app.parse(args);
    } catch (const CLI::CallForHelp& help) {
      return app.exit(help);
    } catch (const CLI::ParseError& error) {
      throw UsageError(error.what());
    }
    if (sweep->parsed()) {
      const WidthSpan span = widths_or(options, {1, 16}, 16);
      const Format format = parse_format(options.format, {Format::text, Format::csv, Format::json});
      run_sweep(span.first, span.last, format, std::cout);
    } else if (stats->parsed()) {
      const WidthSpan span = widths_or(options, {1, 32}, kMaxStatsWidth);
      const Format format = parse_format(options.format, {Format::text, Format::csv, Format::json});
      write_stats(span.first, span.last, format, options.histogram, std::cout);
    } else if (encode->parsed()) {
      const RangeArguments range = parse_range(options);
      const Scheme scheme = parse_scheme(options.scheme);
      const Format format = parse_format(options.format, {Format::text, Format::json});
      write_entries(range.width, range.low, range.high, scheme, format, std::cout);
    } else if (rules->parsed()) {
      const Format format = parse_format(options.format, {Format::text, Format::json});
      // Every file is read before anything is printed, so a bad one leaves no partial result.
      std::vector<RuleSetSummary> summaries;
      for (const std::string& file : options.files) summaries.push_back(summarize_rule_file(file));
      write_rule_summaries(summaries, format, std::cout);
    }
  } catch (const UsageError& error) {
    std::cerr << "splitcoding: " << error.what() << " (see '" << help_hint << "')\n";
    return kUsageError;
  } catch (const InputError& error) {
    std::cerr << "splitcoding: " << error.what() << '\n';
    return kInputError;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
