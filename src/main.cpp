// Command-line wiring: the commands and their options, dispatch, and the exit statuses.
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

// with_command refuses a first word that is not listed here, so a command added in run must be
// added here too.
constexpr std::string_view kCommands[] = {"sweep", "stats", "encode", "rules"};

// Everything the options set; each command reads its own. Values stay text until the command
// checks them, so that every malformed value gets the same kind of message.
struct Options {
  // Empty means that --widths was not given; run then uses the command's own fallback span.
  std::string widths;
  std::string format = "text";
  bool histogram = false;
  std::string scheme = "split";
  std::string width, low, high;
  std::vector<std::string> files;
};

CLI::App* add_command(CLI::App& app, const char* name, const char* description,
                      const char* exit_status) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(std::string("\nExit status: ") + exit_status);
  return command;
}

void add_format(CLI::App* command, Options& options, const char* help) {
  // default_str only sets the default shown in the help; the value used without the option is the
  // initial one in Options, so the two must agree.
  command->add_option("--format", options.format, help)->type_name("FORMAT")->default_str("text");
}

void add_widths(CLI::App* command, Options& options, const char* help, const char* fallback) {
  command->add_option("--widths", options.widths, help)->type_name("A-B")->default_str(fallback);
}

// The empty type name keeps a type label out of the help, and required() makes a missing argument
// a parse error.
void add_positional(CLI::App* command, const char* name, std::string& value, const char* help) {
  command->add_option(name, value, help)->type_name("")->required();
}

// Arguments as CLI11 takes them (in reverse order), with "sweep" put in front when options come
// without a command.
std::vector<std::string> with_command(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A leading help flag is left alone, so it shows the help of the whole program and not that of
  // sweep.
  const bool is_help = !args.empty() && (args[0] == "-h" || args[0] == "--help");
  // `--widths 1-8` becomes `sweep --widths 1-8`, and an empty command line becomes `sweep`. The
  // empty test comes first because the other one reads args[0].
  if (args.empty() || (args[0].starts_with('-') && !is_help)) {
    args.insert(args.begin(), "sweep");
  } else if (!is_help && std::find(std::begin(kCommands), std::end(kCommands), args[0]) ==
                             std::end(kCommands)) {
    throw UsageError("unknown command '" + args[0] +
                     "': the commands are sweep, stats, encode and rules");
  }
  // From here on args.back() is the first word of the command line, which run relies on for its
  // help hint.
  std::reverse(args.begin(), args.end());
  return args;
}

// Registers the commands, parses, then runs the one that was named. Failures travel as exceptions
// to the handlers at the end, which turn them into a message and an exit status.
int run(int argc, char** argv) {
  CLI::App app(
      "Measures what split coding costs when ranges of keys are stored in a ternary "
      "match table (TCAM).",
      "splitcoding");
  // At most one command per call. with_command puts in a missing one, so a call without a command
  // is left to a leading -h or --help.
  app.require_subcommand(0, 1);
  app.footer(
      "\nWith no command, splitcoding runs the sweep: 'splitcoding [OPTIONS]' is 'splitcoding "
      "sweep [OPTIONS]'.\nExit status: 0 on success (the sweep always succeeds), 1 for unreadable "
      "or malformed input data, 2 for a usage error.");
  // The options registered below are bound to these fields by reference, so this object must
  // outlive app.parse. The commands share fields such as `format`, which works because no more
  // than one command is parsed.
  Options options;

  CLI::App* sweep = add_command(
      app, "sweep",
      "Encode every range of every width in a span, time the encoder, and print one line per "
      "width: the average entries per range and the processor time per range.",
      "0 (the sweep always succeeds), 2 for a usage error.");
  add_widths(sweep, options, "Key widths to sweep, A or A-B (1 to 16)", "1-16");
  add_format(sweep, options, "Output format: text, csv or json");

  CLI::App* stats = add_command(
      app, "stats",
      "Exact entry counts of split coding and of plain prefix expansion over all ranges of each "
      "width, counted rather than enumerated, at any width up to 64.",
      "0 on success, 2 for a usage error.");
  add_widths(stats, options, "Key widths, A or A-B (1 to 64)", "1-32");
  add_format(stats, options, "Output format: text, csv or json");
  stats->add_flag("--histogram", options.histogram,
                  "Give the number of ranges at each cost instead of the totals");

  CLI::App* encode = add_command(
      app, "encode",
      "Print the TCAM entries of the range [LOW, HIGH] of WIDTH-bit keys in first-match order: a "
      "key is in the range exactly when the first entry that matches it says 'in'.",
      "0 on success, 2 for a usage error.");
  encode
      ->add_option("--scheme", options.scheme,
                   "split: split coding; prefix: the range's minimal prefix cover")
      ->type_name("SCHEME")
      ->default_str("split");
  add_format(encode, options,
             "text: one 'PATTERN VALUE/MASK ACTION' line per entry; json: one object");
  add_positional(encode, "WIDTH", options.width, "Key width in bits, 1 to 64");
  add_positional(encode, "LOW", options.low, "First key of the range, in decimal or 0x hex");
  add_positional(encode, "HIGH", options.high, "Last key of the range, in decimal or 0x hex");

  CLI::App* rules = add_command(
      app, "rules",
      "Price the source and destination port ranges of classifier rule sets (ClassBench filter "
      "format) at 16 bits: split coding against prefix expansion, over all rules and over "
      "distinct ranges.",
      "0 on success, 1 for a file that cannot be read or has a malformed line (then nothing is "
      "printed), 2 for a usage error.");
  add_format(rules, options, "Output format: text or json");
  rules->add_option("FILE", options.files, "Rule files; - reads standard input")
      ->type_name("")
      ->required();

  // Set before with_command runs, since that can throw for an unknown command and the message
  // still needs a hint.
  std::string help_hint = "splitcoding --help";
  try {
    std::vector<std::string> args = with_command(argc, argv);
    // with_command never returns an empty list, so back() is valid. A bad `stats` call is pointed
    // to `splitcoding stats --help`; a leading help flag keeps the general hint.
    if (!args.back().starts_with('-')) help_hint = "splitcoding " + args.back() + " --help";
    try {
      app.parse(args);
    } catch (const CLI::CallForHelp& help) {
      return app.exit(help);
    } catch (const CLI::ParseError& error) {
      // Rethrown so that CLI11's own errors get the same message form and exit status as the
      // UsageErrors thrown by this program. The outer try catches it.
      throw UsageError(error.what());
    }

    // The fallback is returned as it is; max_width bounds only a span the user typed. The
    // fallbacks passed below repeat the spans shown in the help, 1-16 and 1-32, and must change
    // with them.
    const auto widths = [&](WidthSpan fallback, std::int32_t max_width) {
      return options.widths.empty() ? fallback : parse_widths(options.widths, max_width);
    };
    const std::initializer_list<Format> all_formats = {Format::text, Format::csv, Format::json};
    if (sweep->parsed()) {
      const WidthSpan span = widths({1, 16}, 16);
      run_sweep(span.first, span.last, parse_format(options.format, all_formats), std::cout);
    } else if (stats->parsed()) {
      const WidthSpan span = widths({1, 32}, kMaxStatsWidth);
      write_stats(span.first, span.last, parse_format(options.format, all_formats),
                  options.histogram, std::cout);
    } else if (encode->parsed()) {
      // All three values are parsed before write_entries starts, so a malformed one leaves nothing
      // on standard output.
      const KeyRange range = parse_key_range(options.width, options.low, options.high);
      const Scheme scheme = parse_scheme(options.scheme);
      const Format format = parse_format(options.format, {Format::text, Format::json});
      write_entries(range.width, range.low, range.high, scheme, format, std::cout);
    } else if (rules->parsed()) {
      // The format is checked before the files are opened, so a wrong one is reported without
      // waiting for input from a pipe or terminal.
      const Format format = parse_format(options.format, {Format::text, Format::json});
      // Every file is read before anything is printed, so a bad one leaves no partial result.
      std::vector<RuleSetSummary> summaries;
      for (const std::string& file : options.files) summaries.push_back(summarize_rule_file(file));
      write_rule_summaries(summaries, format, std::cout);
    }
  } catch (const UsageError& error) {
    // Only usage errors carry the help hint; an input error concerns the data, where the help
    // would not be of use.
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
