// The options that say how `rules` and `tcam` read and image a rule set (--lookup, --order,
// --range-checkers, --threads, --input, --chain, --skip-unsupported), and the one door from them to
// RuleOptions. Values stay text until the command runs, as options.hpp says.
#pragma once

#include <CLI/CLI.hpp>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>

namespace splitcoding {

struct InputChoice {
  std::string input = "classbench";
  std::string chain;
  bool skip_unsupported = false;
  const CLI::Option* chain_option = nullptr;
};

// The rule options as given, each into a string (a flag into a bool), with the options whose
// count says whether they were given.
struct RuleSetChoice {
  std::string lookup = "single";
  std::string order = "compiled";
  std::string range_checkers = "0";
  std::string threads = "0";
  const CLI::Option* order_option = nullptr;
  InputChoice input;
};

// --lookup single|per-rule, --range-checkers K (with the command's `range_checkers_help`),
// --order compiled|file and --threads N, in that order in the help.
void add_lookup_options(CLI::App* command, RuleSetChoice& choice, const char* range_checkers_help);

// --input, --chain and --skip-unsupported.
void add_input_options(CLI::App* command, InputChoice& choice);

// The RuleOptions the command line gives. Throws UsageError for an unknown lookup, order or input,
// --order with --lookup per-rule, a number of range checkers that is not 0 to 64, a number of
// threads that is not 0 to 1024, and --chain or --skip-unsupported without --input nft; checked
// in that order.
RuleOptions parse_rule_options(const RuleSetChoice& choice);

// The --scheme of a rule-level table image (split, prefix or gray) under these options. Throws
// UsageError for any other scheme, or range checkers with a scheme other than prefix.
Scheme parse_image_scheme(std::string_view text, const RuleOptions& options);

}  // namespace splitcoding
