#include "rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace splitcoding {
namespace {

const std::string kData = SPLITCODING_TEST_DATA;

TEST(ParseRuleLine, GoodLines) {
  const struct {
    const char* line;
    PortRange source, destination;
  } cases[] = {
      {"@27.195.96.7/32\t107.130.16.1/32\t0 : 65535\t4646 : 4646\t0x06/0xFF\t0x0000/0x0200\t",
       {0, 65535},
       {4646, 4646}},
      {"@0.0.0.0/0\t255.255.255.255/32\t1 : 2\t3 : 4\t0x00/0x00", {1, 2}, {3, 4}},  // no flags
      {"@1.2.3.4/24  5.6.7.8/16   10:20   30 :40  0x11/0xff   0xffff/0XFFFF  ", {10, 20}, {30, 40}},
      {"  @1.2.3.4/24 5.6.7.8/16 0 : 0 65535 : 65535 0x6/0xf", {0, 0}, {65535, 65535}},
      {"@1.2.3.4/24\t5.6.7.8/16\t0 : 1\t2 : 3\t0x06/0xFF\r", {0, 1}, {2, 3}},  // CRLF
      {"@001.002.003.004/08\t5.6.7.8/16\t00080 : 00080\t2 : 3\t0x06/0xFF", {80, 80}, {2, 3}},
  };
  for (const auto& c : cases) {
    const std::optional<Rule> rule = parse_rule_line(c.line);
    ASSERT_TRUE(rule.has_value()) << c.line;
    EXPECT_EQ(rule->source.low, c.source.low) << c.line;
    EXPECT_EQ(rule->source.high, c.source.high) << c.line;
    EXPECT_EQ(rule->destination.low, c.destination.low) << c.line;
    EXPECT_EQ(rule->destination.high, c.destination.high) << c.line;
  }
  for (const char* blank : {"", "   ", "\t \t", "\r"}) {
    EXPECT_FALSE(parse_rule_line(blank).has_value()) << '"' << blank << '"';
  }
}

TEST(ParseRuleLine, BadLines) {
  const char* const cases[] = {
      "27.195.96.7/32\t107.130.16.1/32\t0 : 65535\t80 : 80\t0x06/0xFF",  // no '@'
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65536\t80 : 80\t0x06/0xFF",          // port above 65535
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 99999999999999999999999\t0x06/0xFF",
      "@1.2.3.4/32\t5.6.7.8/32\t10 : 5\t80 : 80\t0x06/0xFF",  // LO > HI
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t81 : 80\t0x06/0xFF",
      "@1.2.3.4/33\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",    // prefix length
      "@1.2.3.4\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",       //
      "@1.2.3.4/\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",      //
      "@1.2.3.256/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",  // octet
      "@1.2.3/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",      //
      "@1.2.3.4.5/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",  //
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80",               // missing fields
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535",                        //
      "@1.2.3.4/32",                                               //
      "@",                                                         //
      "@1.2.3.4/32\t5.6.7.8/32\t0 65535\t80 : 80\t0x06/0xFF",      // no ':'
      "@1.2.3.4/32\t5.6.7.8/32\t-1 : 65535\t80 : 80\t0x06/0xFF",   //
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x106/0xFF",   // protocol above 0xff
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t6/0xFF",       // not hex
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x/0xFF",      //
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\t0x10000/0xFFFF",  // flags
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\t0x0/0x0\tjunk",   // extra
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF0x0000/0x0200",     // no blank
      "@1.2.3.4/325.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF",                    //
      "hello world",                                                             // junk
      "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\x01",              //
  };
  for (const char* line : cases) {
    EXPECT_THROW(parse_rule_line(line), RuleSyntaxError) << line;
  }
}

// tests/data/small-rules.txt, worked out by hand. Source ports: [0, 65535] costs 1 either way;
// [1024, 65535] is 6 prefixes, or [0, 1023] out and everything in: 2. Destination ports: [80, 80]
// is 1; [1, 14] is 6 prefixes, or split at 7 into [1, 7] (0 out, 0-7 in) and [8, 14] (15 out,
// 8-15 in): 4. Each range occurs twice; the rules' prefix products are 1, 6, 6 and 36.
// The optimum matches split coding on all of these but [1, 14]: 0 and 15 out, then 0-15 in, 3.
TEST(SummarizeRules, SmallFixtureByHand) {
  std::ifstream file(kData + "/small-rules.txt");
  const RuleSetSummary s = summarize_rules(file, "small-rules.txt");
  using Figures = std::array<std::uint64_t, kSchemeCount>;  // split, prefix, optimal
  EXPECT_EQ(s.file, "small-rules.txt");
  EXPECT_EQ(s.rules, 4u);
  EXPECT_EQ(s.source_port.distinct, 2u);
  EXPECT_EQ(s.source_port.entries, (Figures{6, 14, 6}));
  EXPECT_EQ(s.source_port.distinct_entries, (Figures{3, 7, 3}));
  EXPECT_EQ(s.destination_port.distinct, 2u);
  EXPECT_EQ(s.destination_port.entries, (Figures{10, 14, 8}));
  EXPECT_EQ(s.destination_port.distinct_entries, (Figures{5, 7, 4}));
  EXPECT_EQ(s.prefix_rule_entries, 49u);
  // Rule-level split coding: 1 + 2 (0-1023 out, then in) + 4 (0 and 15 out, 0-7 and 8-15 in) +
  // 5 (those three outs, then 1 x 2 ins).
  EXPECT_EQ(s.split_rule_entries, 12u);
}

TEST(SummarizeRules, MalformedLineNamesFileAndLineCountingBlankLines) {
  std::istringstream in("\n@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n\nbad line\n");
  try {
    summarize_rules(in, "rules.txt");
    FAIL() << "no error";
  } catch (const InputError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("rules.txt:4: ")) << error.what();
  }
}

}  // namespace
}  // namespace splitcoding
