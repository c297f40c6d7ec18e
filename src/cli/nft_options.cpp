/*
 * Carries the choice of rule format and chain from the command line to the rule reader. CLI11
 * fills an InputChoice, which must outlive the parse; apply_input_options then checks it as a
 * whole and copies it into RuleOptions. The remaining two functions serve the reading itself,
 * turning a bad chain choice into a usage error and listing the rules left out.
 */
#include "nft_options.hpp"

#include "options.hpp"
#include "output.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {

void add_input_options(CLI::App* command, InputChoice& choice) {
  command
      ->add_option("--input", choice.input,
                   "The rule set's format: classbench, the ClassBench filter format; nft, the JSON "
                   "that 'nft -j list ruleset' prints, one chain of it, rules numbered by their "
                   "position in the chain")
      ->type_name("FORMAT")
      ->default_str("classbench");
  // The option is kept because the string alone cannot tell --chain '' from no --chain: both leave
  // it empty, and only count() differs.
  choice.chain_option =
      command
          ->add_option("--chain", choice.chain,
                       "With --input nft: the chain to read, TABLE/CHAIN, or FAMILY/TABLE/CHAIN "
                       "where the table's name is in several families; by default the one chain "
                       "with rules")
          ->type_name("CHAIN");
  command->add_flag(
      "--skip-unsupported", choice.skip_unsupported,
      "With --input nft: leave out the rules a 5-tuple table cannot hold (negations, jumps, other "
      "matches), each named on standard error, instead of refusing the ruleset. This changes "
      "which rule some packets reach: a packet such a rule would have taken goes on to a later "
      "rule, or to none");
}

void apply_input_options(const InputChoice& choice, RuleOptions& options) {
  const std::optional<InputFormat> input = find_input_format(choice.input);
  if (!input) {
    std::string names;
    for (const InputFormat format : kInputFormats) {
      names += (names.empty() ? "" : " or ") + std::string(input_format_name(format));
    }
    throw UsageError("--input '" + choice.input + "' is not an input format: " + names);
  }
  // Uses count() so that even an empty --chain is refused with another format.
  if (*input != InputFormat::nft && (choice.chain_option->count() > 0 || choice.skip_unsupported)) {
    throw UsageError("--chain and --skip-unsupported go with --input nft only");
  }
  // An empty chain means "not chosen" further on, so an explicit empty one would silently select
  // the default chain.
  if (choice.chain_option->count() > 0 && choice.chain.empty()) {
    throw UsageError("--chain needs a chain, TABLE/CHAIN or FAMILY/TABLE/CHAIN");
  }
  // Assigned only once every check has passed; a throw above leaves `options` unchanged.
  options.input = *input;
  options.chain = choice.chain;
  options.skip_unsupported = choice.skip_unsupported;
}

// Only ChainChoiceError is converted; other exceptions, such as those for malformed data, pass
// through unchanged.
void reading_chain(const std::function<void()>& read) {
  try {
    read();
  } catch (const ChainChoiceError& error) {
    throw UsageError(error.what());
  }
}

// One line per rule left out, in the order recorded; nothing is printed when none was.
void report_left_out(const std::string& file, const ChainReading& reading, std::ostream& err) {
  for (const std::string& why : reading.skipped) {
    err << "splitcoding: " << printable(file) << ": left out " << printable(why) << '\n';
  }
}

}  // namespace splitcoding
