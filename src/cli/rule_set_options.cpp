// The rule options of rules and tcam, and the door from them to RuleOptions.
#include "rule_set_options.hpp"

#include <climits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "output.hpp"
#include "range/names.hpp"
#include "range/schemes.hpp"
#include "ruleset/names.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

// "single" or "per-rule".
Lookup parse_lookup(std::string_view text) {
  if (const std::optional<Lookup> lookup = find_lookup(text)) return *lookup;
  throw UsageError("unknown --lookup '" + std::string(text) + "': expected " +
                   alternatives(kLookupNames));
}

// --lookup single|per-rule into a string, "single" by default.
void add_lookup(CLI::App* command, std::string& lookup) {
  command
      ->add_option("--lookup", lookup,
                   "single: one first-match lookup over the whole table, as an ordinary TCAM, a "
                   "P4 ternary table or a priority flow table does; per-rule: a table that reads "
                   "each rule's entries on their own, an out entry ending its rule")
      ->type_name("LOOKUP")
      ->default_str("single");
}

// --range-checkers K into a string, "0" by default, and its value: 0 to 64.
void add_range_checkers(CLI::App* command, std::string& checkers, const char* help) {
  command->add_option("--range-checkers", checkers, help)->type_name("K")->default_str("0");
}

int parse_range_checkers(std::string_view text) {
  // A number past an int, or no number, is as far out of range as the library's check says.
  const std::optional<std::uint64_t> checkers = parse_unsigned(text);
  RuleOptions options;
  options.range_checkers = checkers && *checkers <= INT_MAX ? static_cast<int>(*checkers) : -1;
  try {
    check_rule_options(options);
  } catch (const RuleOptionError& broken) {
    if (broken.rule() != OptionRule::range_checker_count) throw;
    throw UsageError("--range-checkers '" + printable(text) +
                     "' is not a number of checkers from 0 to " +
                     std::to_string(kMaxRangeCheckers));
  }
  return options.range_checkers;
}

// --threads N into a string, "0" (the machine's cores) by default, and its value: 0 to 1024.
void add_threads(CLI::App* command, std::string& threads) {
  command
      ->add_option("--threads", threads,
                   "The threads the single-lookup image is built on, 0 to " +
                       std::to_string(kMaxThreads) +
                       ": 0 for the machine's cores; groups of rules that no packet joins are "
                       "imaged side by side, and the image is the same for any count")
      ->type_name("N")
      ->default_str("0");
}

int parse_threads(std::string_view text) {
  // As with the range checkers: past an int, or no number, is out of the library's range.
  const std::optional<std::uint64_t> threads = parse_unsigned(text);
  RuleOptions options;
  options.threads = threads && *threads <= INT_MAX ? static_cast<int>(*threads) : -1;
  try {
    check_rule_options(options);
  } catch (const RuleOptionError& broken) {
    if (broken.rule() != OptionRule::thread_count) throw;
    throw UsageError("--threads '" + printable(text) +
                     "' is not a number of threads from 0 (the machine's cores) to " +
                     std::to_string(kMaxThreads));
  }
  return options.threads;
}

// --order compiled|file into a string, "compiled" by default; returns the option, whose count says
// whether it was given.
const CLI::Option* add_order(CLI::App* command, std::string& order) {
  return command
      ->add_option("--order", order,
                   "With --lookup single: compiled (the rules that do not overlap rearranged, "
                   "entries no packet reaches left out, for fewer entries) or file (the rules in "
                   "the file's order, each rule's entries together)")
      ->type_name("ORDER")
      ->default_str("compiled");
}

// The order named; a usage error for an unknown one, or for --order given with --lookup per-rule
// (a per-rule image has no order to choose).
Order parse_order(std::string_view text, bool given, Lookup lookup) {
  if (given && lookup == Lookup::per_rule) {
    throw UsageError(
        "--order goes with --lookup single only: a per-rule image keeps the file's "
        "order");
  }
  if (const std::optional<Order> order = find_order(text)) return *order;
  throw UsageError("unknown --order '" + printable(text) + "': expected " +
                   alternatives(kOrderNames));
}

// Sets the input, chain and skip_unsupported of `options`. Throws UsageError for an unknown
// input, and for --chain or --skip-unsupported without --input nft.
void apply_input_options(const InputChoice& choice, RuleOptions& options) {
  const std::optional<InputFormat> input = find_input_format(choice.input);
  if (!input) {
    throw UsageError("--input '" + choice.input +
                     "' is not an input format: " + alternatives(kInputFormatNames));
  }
  if (*input != InputFormat::nft && (choice.chain_option->count() > 0 || choice.skip_unsupported)) {
    throw UsageError("--chain and --skip-unsupported go with --input nft only");
  }
  if (choice.chain_option->count() > 0 && choice.chain.empty()) {
    throw UsageError("--chain needs a chain, TABLE/CHAIN or FAMILY/TABLE/CHAIN");
  }
  options.input = *input;
  options.chain = choice.chain;
  options.skip_unsupported = choice.skip_unsupported;
}

}  // namespace

void add_lookup_options(CLI::App* command, RuleSetChoice& choice, const char* range_checkers_help) {
  add_lookup(command, choice.lookup);
  add_range_checkers(command, choice.range_checkers, range_checkers_help);
  choice.order_option = add_order(command, choice.order);
  add_threads(command, choice.threads);
}

void add_input_options(CLI::App* command, InputChoice& choice) {
  command
      ->add_option(
          "--input", choice.input,
          "The rule set's format: classbench, the ClassBench filter format; nft, the JSON "
          "that 'nft -j list ruleset' prints, one chain of it (and the chains its "
          "jumps, gotos and verdict maps lead to, read in their place), rules numbered "
          "in the order a packet meets them (rules without a verdict, which decide no "
          "packet, left out), then the chain's end, one rule holding every packet with the chain's "
          "policy (return in a regular chain) as its verdict, numbered one past the "
          "chain's last rule, handle 0")
      ->type_name("FORMAT")
      ->default_str("classbench");
  choice.chain_option =
      command
          ->add_option("--chain", choice.chain,
                       "With --input nft: the chain to read, TABLE/CHAIN, or FAMILY/TABLE/CHAIN "
                       "where the table's name is in several families; by default the one chain "
                       "with rules (rules: where several have rules, every base chain with rules)")
          ->type_name("CHAIN");
  command->add_flag(
      "--skip-unsupported", choice.skip_unsupported,
      "With --input nft: leave out the rules the table's key fields cannot hold (rate limits, "
      "NAT, other matches), each named on standard error, instead of refusing the ruleset. "
      "This changes "
      "which rule some packets reach: a packet such a rule would have taken goes on to a later "
      "rule, or to none");
}

RuleOptions parse_rule_options(const RuleSetChoice& choice) {
  const Lookup lookup = parse_lookup(choice.lookup);
  RuleOptions rule_options =
      lookup_options(lookup, parse_order(choice.order, choice.order_option->count() > 0, lookup));
  rule_options.range_checkers = parse_range_checkers(choice.range_checkers);
  rule_options.threads = parse_threads(choice.threads);
  apply_input_options(choice.input, rule_options);
  return rule_options;
}

Scheme parse_image_scheme(std::string_view text, const RuleOptions& options) {
  std::vector<Scheme> schemes;
  for (const SchemeInfo& info : kSchemes) {
    if (has_rule_level_image(info.scheme)) schemes.push_back(info.scheme);
  }
  const Scheme scheme = parse_scheme(text, schemes, "has no rule-level table image");
  try {
    check_checker_scheme(scheme, options);
  } catch (const RuleOptionError& broken) {
    if (broken.rule() != OptionRule::checkers_need_prefix) throw;
    throw UsageError(
        "--range-checkers goes with --scheme prefix only: the other ranges of an image with "
        "checkers are expanded into prefixes");
  }
  return scheme;
}

}  // namespace splitcoding
