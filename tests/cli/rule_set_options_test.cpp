// The one door from the rule options on the command line to RuleOptions, which rules and tcam
// share: what each command line gives, and which of several faults is named first.
#include "rule_set_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "options.hpp"

namespace splitcoding {
namespace {

// The RuleOptions of `arguments` (after the command's name), or the UsageError's message.
std::variant<RuleOptions, std::string> door(const std::vector<std::string>& arguments) {
  // A new parser and a new choice for each call, so that no option set by one case is still set in
  // the next.
  CLI::App app;
  RuleSetChoice choice;
  add_lookup_options(&app, choice, "checkers");
  add_input_options(&app, choice.input);
  // CLI11's parse for a vector of strings takes the arguments from the back, so they must be
  // handed over in reverse. It also needs a modifiable vector, hence the copy.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // Stands outside the try block: an error raised by CLI11 itself is not turned into a message but
  // leaves the function as an exception. The cases therefore use arguments that the parser accepts
  // and parse_rule_options judges.
  app.parse(reversed);
  try {
    return parse_rule_options(choice);
  } catch (const UsageError& error) {
    return std::string(error.what());
  }
}

// Builds the expected value of one row. The default arguments are what a command line gives when
// it leaves those options out: classbench input, no chain, nothing skipped and 0 threads.
RuleOptions options(Lookup lookup, Order order, int checkers,
                    InputFormat input = InputFormat::classbench, std::string chain = "",
                    bool skip = false, int threads = 0) {
  RuleOptions options;
  options.lookup = lookup;
  options.order = order;
  options.range_checkers = checkers;
  options.input = input;
  options.chain = std::move(chain);
  options.skip_unsupported = skip;
  options.threads = threads;
  return options;
}

// The first row sets the defaults, single lookup in compiled order with no checkers, and the later
// rows change one or a few of them. 64 checkers and 1024 threads are the upper limits, which are
// still allowed, and "0x10" shows that a hex count is read as 16.
TEST(RuleSetOptions, EachCommandLineGivesItsOptions) {
  const struct {
    std::vector<std::string> arguments;
    RuleOptions expected;
  } cases[] = {
      {{}, options(Lookup::single, Order::compiled, 0)},
      {{"--lookup", "per-rule"}, options(Lookup::per_rule, Order::compiled, 0)},
      {{"--order", "file"}, options(Lookup::single, Order::file, 0)},
      {{"--lookup", "single", "--order", "compiled"}, options(Lookup::single, Order::compiled, 0)},
      {{"--range-checkers", "64"}, options(Lookup::single, Order::compiled, 64)},
      {{"--range-checkers", "0x10", "--lookup", "per-rule"},
       options(Lookup::per_rule, Order::compiled, 16)},
      {{"--input", "nft"}, options(Lookup::single, Order::compiled, 0, InputFormat::nft)},
      {{"--input", "nft", "--chain", "t/c", "--skip-unsupported"},
       options(Lookup::single, Order::compiled, 0, InputFormat::nft, "t/c", true)},
      {{"--threads", "8"},
       options(Lookup::single, Order::compiled, 0, InputFormat::classbench, "", false, 8)},
      {{"--threads", "1024", "--lookup", "per-rule"},
       options(Lookup::per_rule, Order::compiled, 0, InputFormat::classbench, "", false, 1024)},
  };
  for (const auto& c : cases) {
    const auto result = door(c.arguments);
    // Must be an ASSERT, since std::get throws if the variant holds the message instead. The
    // std::get in the failure text runs only when the check has failed, and then the string is
    // there.
    ASSERT_TRUE(std::holds_alternative<RuleOptions>(result)) << std::get<std::string>(result);
    const RuleOptions& got = std::get<RuleOptions>(result);
    // Comparing field by field makes a failure name the option that differs. A field added to
    // RuleOptions needs its own line here and in options(), or its value goes unchecked.
    EXPECT_EQ(got.lookup, c.expected.lookup);
    EXPECT_EQ(got.order, c.expected.order);
    EXPECT_EQ(got.range_checkers, c.expected.range_checkers);
    EXPECT_EQ(got.input, c.expected.input);
    EXPECT_EQ(got.chain, c.expected.chain);
    EXPECT_EQ(got.skip_unsupported, c.expected.skip_unsupported);
    EXPECT_EQ(got.threads, c.expected.threads);
  }
}

// The faults are named in one order: lookup, order, range checkers, threads, input.
TEST(RuleSetOptions, TheFirstFaultIsNamed) {
  const std::string bad_lookup = "unknown --lookup 'x': expected single or per-rule";
  // Expected for a good and for a bad --order value alike: with --lookup per-rule the option is
  // refused before its value is looked at.
  const std::string per_rule_order =
      "--order goes with --lookup single only: a per-rule image keeps the file's order";
  const std::string bad_order = "unknown --order 'y': expected compiled or file";
  const std::string bad_checkers = "--range-checkers '65' is not a number of checkers from 0 to 64";
  const std::string bad_threads =
      "--threads 'x' is not a number of threads from 0 (the machine's cores) to 1024";
  const std::string bad_input = "--input 'xml' is not an input format: classbench or nft";
  const std::string nft_only = "--chain and --skip-unsupported go with --input nft only";
  const struct {
    std::vector<std::string> arguments;
    // A reference, so the strings above must be declared before the table and outlive it. Rows
    // that give a literal bind to a temporary, which lives as long as the array because the array
    // is initialized with braces.
    const std::string& message;
  } cases[] = {
      {{"--lookup", "x", "--order", "y", "--range-checkers", "65", "--input", "xml"}, bad_lookup},
      {{"--order", "y", "--range-checkers", "65", "--input", "xml"}, bad_order},
      {{"--lookup", "per-rule", "--order", "file"}, per_rule_order},
      {{"--lookup", "per-rule", "--order", "y"}, per_rule_order},
      {{"--range-checkers", "65", "--input", "xml"}, bad_checkers},
      {{"--range-checkers", "65", "--threads", "x"}, bad_checkers},
      {{"--threads", "x", "--input", "xml"}, bad_threads},
      {{"--threads", "1025"},
       "--threads '1025' is not a number of threads from 0 (the machine's cores) to 1024"},
      {{"--threads", "-1"},
       "--threads '-1' is not a number of threads from 0 (the machine's cores) to 1024"},
      {{"--threads", "99999999999999999999"},
       "--threads '99999999999999999999' is not a number of threads from 0 (the machine's cores) "
       "to 1024"},
      {{"--range-checkers", "-1"},
       "--range-checkers '-1' is not a number of checkers from 0 to 64"},
      {{"--input", "xml", "--chain", "t/c"}, bad_input},
      {{"--chain", "t/c"}, nft_only},
      {{"--skip-unsupported"}, nft_only},
      {{"--input", "nft", "--chain", ""},
       "--chain needs a chain, TABLE/CHAIN or FAMILY/TABLE/CHAIN"},
  };
  // Several rows carry more than one fault, and the expected message is that of the earliest
  // check. With "65" checkers and "x" threads, for example, only the checkers are named.
  // Reordering the checks in parse_rule_options would show up here.
  for (const auto& c : cases) {
    const auto result = door(c.arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }
}

}  // namespace
}  // namespace splitcoding
