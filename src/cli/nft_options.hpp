// --input, --chain and --skip-unsupported, which rules and tcam share: how a rule set is read.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>
#include <splitcoding/splitcoding.hpp>
#include <string>

namespace splitcoding {

struct InputChoice {
  std::string input = "classbench";
  std::string chain;
  bool skip_unsupported = false;
  const CLI::Option* chain_option = nullptr;
};

void add_input_options(CLI::App* command, InputChoice& choice);

// Sets the input, chain and skip_unsupported of `options`. Throws UsageError for an unknown
// input, and for --chain or --skip-unsupported without --input nft.
void apply_input_options(const InputChoice& choice, RuleOptions& options);

// Runs `read`, a chain of an nftables ruleset that cannot be told (ChainChoiceError) made a
// usage error.
void reading_chain(const std::function<void()>& read);

// One line on `err` per rule left out as unsupported: "splitcoding: FILE: left out handle N: why".
void report_left_out(const std::string& file, const ChainReading& reading, std::ostream& err);

}  // namespace splitcoding
