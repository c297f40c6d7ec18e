// The input's front door: whichever form a RuleSource gives them in (one at a time or whole), the
// rules are those the format's own reader reads, numbered as the format numbers them.
#include "ruleset/input/rule_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ruleset/rule_options.hpp"

namespace {

using namespace splitcoding;

const std::string kData = SPLITCODING_TEST_DATA;

// Flattens a numbered rule into one tuple of its number, both addresses, both port ranges,
// protocol and flags, so a single EXPECT_EQ compares them all. The number is included, so the
// right rules under the wrong numbers still fail. A field left out here would go unchecked in
// every test that calls expect_same.
auto fields(const NumberedRule& r) {
  const Rule& rule = r.rule;
  return std::tuple(r.number, rule.source_ip.value, rule.source_ip.mask, rule.destination_ip.value,
                    rule.destination_ip.mask, rule.source.low, rule.source.high,
                    rule.destination.low, rule.destination.high, rule.protocol.value,
                    rule.protocol.mask, rule.flags.value, rule.flags.mask);
}

void expect_same(const std::vector<NumberedRule>& got, const std::vector<NumberedRule>& want,
                 const std::string& what) {
  // Must stay an ASSERT: it leaves this function on a size mismatch, so the loop below, bounded by
  // got alone, can't index past the end of want. The calling test still carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(fields(got[i]), fields(want[i])) << what;
}

// Pulls the rules one at a time through next() until it returns an empty optional.
std::vector<NumberedRule> streamed(const std::string& file, const RuleOptions& options) {
  std::ifstream in(kData + "/" + file);
  RuleSource source(in, file, options);
  std::vector<NumberedRule> rules;
  while (const std::optional<NumberedRule> rule = source.next()) rules.push_back(*rule);
  return rules;
}

std::vector<NumberedRule> held_whole(const std::string& file, const RuleOptions& options) {
  std::ifstream in(kData + "/" + file);
  // The result of open_rules is not kept beyond this statement, so the loop below reads through
  // whole alone.
  const WholeRules whole = open_rules(in, file, options)->whole();
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < whole.size(); ++i) rules.push_back(whole[i]);
  return rules;
}

TEST(RuleSource, ClassBenchRulesAreTheReadersNumberedFromOne) {
  for (const char* file : {"small-rules.txt", "single-lookup.txt", "ovs-mixed.txt"}) {
    std::ifstream in(kData + "/" + file);
    RuleReader reader(in, file);
    // Each number is the vector's size before the push plus one: 1 for the first rule, 4 once
    // three are held.
    std::vector<NumberedRule> want;
    while (const std::optional<Rule> rule = reader.next()) want.push_back({want.size() + 1, *rule});
    expect_same(streamed(file, {}), want, file);
    expect_same(held_whole(file, {}), want, file);
    // The reader above has already consumed its stream, so this check opens the file afresh.
    std::ifstream again(kData + "/" + file);
    EXPECT_TRUE(RuleSource(again, file, {}).reads_as_it_goes());
  }
}

TEST(RuleSource, NftRulesAreTheChainsWithItsLabels) {
  const RuleOptions options{.input = InputFormat::nft, .chain = "edge/c", .skip_unsupported = true};
  const std::string file = "nft-edge-cases.json";
  std::ifstream in(kData + "/" + file);
  const NftChain chain = read_nft_chain(in, file, options.chain, options.skip_unsupported);
  expect_same(streamed(file, options), chain.rules, file);
  expect_same(held_whole(file, options), chain.rules, file);

  std::ifstream again(kData + "/" + file);
  const RuleSource source(again, file, options);
  EXPECT_FALSE(source.reads_as_it_goes());
  ASSERT_NE(source.chain_reading(), nullptr);
  EXPECT_EQ(source.chain_reading()->chain, chain.reading.chain);
  for (std::uint64_t position = 1; position <= chain.positions.size(); ++position) {
    // Only the rule number is filled in, so label() has to find the handle and verdict from it.
    // Numbers start at 1 and the vector at 0: rule 1 is checked against positions[0].
    ImageEntry entry{};
    entry.rule = position;
    source.label(entry);
    EXPECT_EQ(entry.handle, chain.positions[position - 1].handle);
    EXPECT_EQ(entry.verdict, chain.positions[position - 1].verdict);
  }
}

// Tries all eight combinations of two formats, two lookups and zero or two range checkers. Exactly
// one expects true: ClassBench, per_rule, no checkers.
TEST(RuleSource, OnlyAPerRuleImageOfAClassBenchFileReadsAsItGoes) {
  for (const InputFormat input : {InputFormat::classbench, InputFormat::nft}) {
    const std::string file = input == InputFormat::nft ? "nft-edge-cases.json" : "small-rules.txt";
    for (const Lookup lookup : {Lookup::single, Lookup::per_rule}) {
      for (const int checkers : {0, 2}) {
        // Start from the lookup's own options, then set the fields under test; assigning in the
        // other order would overwrite them.
        RuleOptions options = lookup_options(lookup);
        options.range_checkers = checkers;
        options.input = input;
        if (input == InputFormat::nft) options.chain = "edge/c";
        options.skip_unsupported = input == InputFormat::nft;
        std::ifstream in(kData + "/" + file);
        const TableImage image(in, file, Scheme::prefix, options);
        EXPECT_EQ(image.reads_as_it_goes(),
                  input == InputFormat::classbench && lookup == Lookup::per_rule && checkers == 0)
            << file << ' ' << lookup_name(lookup) << ' ' << checkers;
      }
    }
  }
}

}  // namespace
