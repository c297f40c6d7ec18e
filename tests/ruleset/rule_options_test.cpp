// The one check of the rule options: every broken rule is refused by every entry point of the
// library that reads a rule set, with the rule it broke; and the enums' name tables.
#include "ruleset/rule_options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/backends/ovs.hpp"

namespace {

using namespace splitcoding;

// Both rules are well formed, so a refusal in these tests has to come from the options or the
// scheme and not from the text.
constexpr const char* kRules =
    "@10.0.0.0/8\t192.168.1.0/24\t0 : 65535\t1 : 14\t0x06/0xFF\n"
    "@0.0.0.0/0\t0.0.0.0/0\t1024 : 65535\t80 : 80\t0x11/0xFF\n";

// One set of options that breaks a single rule, with the rule the error must report. The scheme
// goes to check_image_options and TableImage only; the other entry points take none or are given a
// fixed one.
struct BrokenCase {
  const char* what;
  Scheme scheme;
  RuleOptions options;
  OptionRule rule;
};

// The checker counts sit just outside the accepted 0 to 64, as -1 and 65. Those two cases carry
// Scheme::prefix because checkers under another scheme break checkers_need_prefix, which could
// then be reported in place of the count.
const std::vector<BrokenCase>& broken_cases() {
  static const std::vector<BrokenCase> cases{
      {"order file, per-rule lookup", Scheme::split,
       RuleOptions{.lookup = Lookup::per_rule, .order = Order::file},
       OptionRule::order_needs_single_lookup},
      {"skip_unsupported, ClassBench", Scheme::split, RuleOptions{.skip_unsupported = true},
       OptionRule::nft_only_reading},
      {"a chain, ClassBench", Scheme::split, RuleOptions{.chain = "t/c"},
       OptionRule::nft_only_reading},
      {"-1 checkers", Scheme::prefix, RuleOptions{.range_checkers = -1},
       OptionRule::range_checker_count},
      {"65 checkers", Scheme::prefix, RuleOptions{.range_checkers = 65},
       OptionRule::range_checker_count},
      {"-1 threads", Scheme::split, RuleOptions{.threads = -1}, OptionRule::thread_count},
      {"1025 threads", Scheme::split, RuleOptions{.threads = kMaxThreads + 1},
       OptionRule::thread_count},
  };
  return cases;
}

// The rule `call` broke, or nullopt when it threw none.
std::optional<OptionRule> broken_rule(const std::function<void()>& call) {
  // Only RuleOptionError is caught. Another kind of exception passes through to the test framework
  // and fails the test, so nullopt means that the call returned normally.
  try {
    call();
  } catch (const RuleOptionError& error) {
    return error.rule();
  }
  return std::nullopt;
}

TEST(RuleOptions, EveryEntryPointRefusesABrokenRuleAndSaysWhich) {
  for (const BrokenCase& c : broken_cases()) {
    EXPECT_EQ(broken_rule([&] { check_rule_options(c.options); }), c.rule) << c.what;
    EXPECT_EQ(broken_rule([&] { check_image_options(c.scheme, c.options); }), c.rule) << c.what;
    EXPECT_EQ(broken_rule([&] {
                // Each call gets a stream of its own, so that no result depends on how far an
                // earlier call had read.
                std::istringstream in(kRules);
                summarize_rules(in, "test", c.options);
              }),
              c.rule)
        << c.what;
    EXPECT_EQ(broken_rule([&] {
                std::istringstream in(kRules);
                // Constructing the image must be enough to refuse the options; no entry is asked
                // for.
                TableImage(in, "test", c.scheme, c.options);
              }),
              c.rule)
        << c.what;
    EXPECT_EQ(broken_rule([&] {
                std::istringstream in(kRules);
                // The scheme here is split even for the checker cases, so the bad count has to be
                // reported ahead of the mismatch between checkers and scheme.
                ovs::switch_image(in, "test", Scheme::split, c.options);
              }),
              c.rule)
        << c.what;
  }
}

TEST(RuleOptions, AnImageRefusesASchemeItCannotHaveWithTheseOptions) {
  for (const SchemeInfo& scheme : kSchemes) {
    const bool rule_level = scheme.rule_image != RuleImage::none;
    const auto image = [&](int checkers) {
      return broken_rule([&] {
        std::istringstream in(kRules);
        TableImage(in, "test", scheme.scheme, RuleOptions{.range_checkers = checkers});
      });
    };
    // The explicit std::optional gives the two branches a common type; nullopt and a bare
    // OptionRule have none.
    const std::optional<OptionRule> without_checkers =
        rule_level ? std::nullopt : std::optional(OptionRule::rule_level_scheme);
    EXPECT_EQ(image(0), without_checkers) << scheme.name;
    // The missing rule-level image outranks the checkers. With 2 checkers, optimal reports
    // rule_level_scheme, gray reports checkers_need_prefix, and prefix passes.
    EXPECT_EQ(image(2), !rule_level                       ? OptionRule::rule_level_scheme
                        : scheme.scheme == Scheme::prefix ? std::optional<OptionRule>()
                                                          : OptionRule::checkers_need_prefix)
        << scheme.name;
  }
  // A single checker is enough to rule out gray, while prefix takes the full 64.
  EXPECT_EQ(
      broken_rule([] { check_checker_scheme(Scheme::gray, RuleOptions{.range_checkers = 1}); }),
      OptionRule::checkers_need_prefix);
  EXPECT_EQ(
      broken_rule([] { check_checker_scheme(Scheme::prefix, RuleOptions{.range_checkers = 64}); }),
      std::nullopt);
}

TEST(RuleOptions, GoodOptionsPassEveryCheck) {
  for (const Lookup lookup : kLookups) {
    for (const int checkers : {0, 1, kMaxRangeCheckers}) {
      // Prefix is the one scheme that passes with checkers as well as without, so it can serve for
      // all three counts.
      RuleOptions options = lookup_options(lookup);
      options.range_checkers = checkers;
      EXPECT_NO_THROW(check_image_options(Scheme::prefix, options));
    }
  }
  // The chain and skip_unsupported settings refused for ClassBench input pass once the input is
  // nft.
  EXPECT_NO_THROW(check_rule_options(
      RuleOptions{.input = InputFormat::nft, .chain = "t/c", .skip_unsupported = true}));
  for (const int threads : {0, 1, kMaxThreads}) {
    EXPECT_NO_THROW(check_rule_options(RuleOptions{.threads = threads})) << threads;
  }
}

TEST(RuleOptions, NameTablesGoBothWays) {
  for (const Lookup lookup : kLookups) EXPECT_EQ(find_lookup(lookup_name(lookup)), lookup);
  for (const Order order : kOrders) EXPECT_EQ(find_order(order_name(order)), order);
  for (const InputFormat input : kInputFormats) {
    EXPECT_EQ(find_input_format(input_format_name(input)), input);
  }
  // Names must match exactly: a space where the table has another character finds nothing.
  EXPECT_EQ(find_lookup("per rule"), std::nullopt);
  EXPECT_EQ(alternatives(kOrderNames), "compiled or file");
  // Ten characters cover the separator, the six letters of accept and the next separator.
  EXPECT_EQ(alternatives(kVerdictNames).substr(0, 10), ", accept, ");
  EXPECT_EQ(verdict_name(Verdict::none), "");
  EXPECT_EQ(kVerdicts.front(), Verdict::accept);
  // Values cast from outside the enums must throw instead of indexing past the name tables.
  EXPECT_THROW(order_name(static_cast<Order>(2)), std::invalid_argument);
  EXPECT_THROW(input_format_name(static_cast<InputFormat>(2)), std::invalid_argument);
  EXPECT_THROW(verdict_name(static_cast<Verdict>(kVerdictCount)), std::invalid_argument);
}

}  // namespace
