#include "ruleset/input/classbench_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <ios>
#include <sstream>
#include <streambuf>
#include <string>

#include "support/scheme_reference.hpp"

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

// Every scheme's entries for a port field holding `ranges`, from the reference costs.
std::array<std::uint64_t, kSchemeCount> reference_entries(std::initializer_list<PortRange> ranges) {
  std::array<std::uint64_t, kSchemeCount> entries{};
  for (const reference::SchemeReference& row : reference::kSchemes) {
    for (const PortRange& range : ranges) {
      entries[static_cast<std::size_t>(row.scheme)] +=
          static_cast<std::uint64_t>(row.cost(16, range.low, range.high));
    }
  }
  return entries;
}

// tests/data/small-rules.txt, worked out by hand. Source ports: [0, 65535] costs 1 either way;
// [1024, 65535] is 6 prefixes, or [0, 1023] out and everything in: 2. Destination ports: [80, 80]
// is 1; [1, 14] is 6 prefixes, or split at 7 into [1, 7] (0 out, 0-7 in) and [8, 14] (15 out,
// 8-15 in): 4. Each range occurs twice; the rules' prefix products are 1, 6, 6 and 36.
// The optimum matches split coding on all of these but [1, 14]: 0 and 15 out, then 0-15 in, 3.
// Gray coding: [1024, 65535] is its 31744 keys below the middle 32768 with their mirror images
// above it (popcount(31744) = 5 patterns) and the last 1024 keys as 1 more; [1, 14] is 7 keys
// each side of the middle 8, mirror images of each other, popcount(7) = 3; the others 1.
TEST(SummarizeRules, SmallFixtureByHand) {
  std::ifstream file(kData + "/small-rules.txt");
  const RuleSetSummary s = summarize_rules(file, "small-rules.txt");
  EXPECT_EQ(s.file, "small-rules.txt");
  EXPECT_EQ(s.rules, 4u);
  EXPECT_EQ(s.source_port.distinct, 2u);
  EXPECT_EQ(s.destination_port.distinct, 2u);
  const PortRange any{0, 65535}, high{1024, 65535}, http{80, 80}, low{1, 14};
  EXPECT_EQ(s.source_port.entries, reference_entries({any, any, high, high}));
  EXPECT_EQ(s.source_port.distinct_entries, reference_entries({any, high}));
  EXPECT_EQ(s.destination_port.entries, reference_entries({http, http, low, low}));
  EXPECT_EQ(s.destination_port.distinct_entries, reference_entries({http, low}));
  constexpr auto kSplit = static_cast<std::size_t>(Scheme::split);
  constexpr auto kPrefix = static_cast<std::size_t>(Scheme::prefix);
  constexpr auto kOptimal = static_cast<std::size_t>(Scheme::optimal);
  EXPECT_EQ(s.source_port.entries[kSplit], 6u);
  EXPECT_EQ(s.source_port.entries[kPrefix], 14u);
  EXPECT_EQ(s.source_port.entries[kOptimal], 6u);
  EXPECT_EQ(s.destination_port.entries[kSplit], 10u);
  EXPECT_EQ(s.destination_port.entries[kPrefix], 14u);
  EXPECT_EQ(s.destination_port.entries[kOptimal], 8u);
  EXPECT_EQ(s.destination_port.distinct_entries[kOptimal], 4u);
  constexpr auto kGray = static_cast<std::size_t>(Scheme::gray);
  EXPECT_EQ(s.source_port.entries[kGray], 14u);
  EXPECT_EQ(s.source_port.distinct_entries[kGray], 7u);
  EXPECT_EQ(s.destination_port.entries[kGray], 8u);
  EXPECT_EQ(s.destination_port.distinct_entries[kGray], 4u);
  EXPECT_EQ(s.prefix_rule_entries, 49u);
  // Rule-level split coding: 1 + 2 (0-1023 out, then in) + 4 (0 and 15 out, 0-7 and 8-15 in) +
  // 5 (those three outs, then 1 x 2 ins).
  EXPECT_EQ(s.split_rule_entries, 12u);
  EXPECT_EQ(s.gray_rule_entries, 1u * 1 + 6 * 1 + 1 * 3 + 6 * 3);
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

// Two source ranges that are one range twice, at the key an empty slot of the distinct-range set
// uses; two destination ranges that a key packed with too short a shift would take for one.
TEST(SummarizeRules, DistinctRangesAtTheEdgesOfTheKey) {
  std::istringstream in(
      "@1.2.3.4/32 5.6.7.8/32 65535 : 65535 0 : 256 0x06/0xFF\n"
      "@1.2.3.4/32 5.6.7.8/32 65535 : 65535 1 : 256 0x06/0xFF\n");
  const RuleSetSummary s = summarize_rules(in, "edges");
  EXPECT_EQ(s.source_port.distinct, 1u);
  EXPECT_EQ(s.destination_port.distinct, 2u);
  EXPECT_EQ(s.source_port.distinct_entries, reference_entries({{65535, 65535}}));
  EXPECT_EQ(s.destination_port.distinct_entries, reference_entries({{0, 256}, {1, 256}}));
  EXPECT_EQ(s.destination_port.entries, reference_entries({{0, 256}, {1, 256}}));
}

TEST(SummarizeRules, EmptyAndBlankInputsHoldNoRules) {
  for (const char* text : {"", "\n", "\n\n  \t\n", "\r\n \r\n"}) {
    std::istringstream in(text);
    const RuleSetSummary s = summarize_rules(in, "blank");
    EXPECT_EQ(s.rules, 0u) << '"' << text << '"';
    EXPECT_EQ(s.source_port.distinct + s.destination_port.distinct, 0u);
    EXPECT_EQ(s.prefix_rule_entries + s.split_rule_entries, 0u);
  }
}

// A rule padded with blanks to `length` bytes before its line end.
std::string rule_of_length(std::size_t length) {
  const std::string rule = "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF";
  return rule + std::string(length - rule.size(), ' ');
}

// 4,096 bytes before the line end are allowed, whatever the line end; the carriage return of a
// CRLF line end is not part of the line.
TEST(RuleReader, LineLengthsAtTheLimit) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {rule_of_length(4096) + "\n", true},
      {rule_of_length(4096) + "\r\n", true},
      {rule_of_length(4095) + "\r\n", true},
      {rule_of_length(4096), true},  // at the end of the file
      {rule_of_length(4097) + "\n", false},
      {rule_of_length(4097) + "\r\n", false},
      {rule_of_length(4097), false},
  };
  for (const auto& c : cases) {
    // The line alone, and after a short one.
    for (const std::size_t before : {0, 1}) {
      std::istringstream in(before == 0 ? c.text : rule_of_length(60) + "\r\n" + c.text);
      const std::string where =
          std::to_string(c.text.size()) + " bytes after " + std::to_string(before) + " line";
      if (c.accepted) {
        EXPECT_EQ(summarize_rules(in, "long").rules, before + 1) << where;
        continue;
      }
      try {
        summarize_rules(in, "long");
        ADD_FAILURE() << where << ": no error";
      } catch (const InputError& error) {
        EXPECT_EQ(error.what(),
                  "long:" + std::to_string(before + 1) + ": line longer than 4096 bytes")
            << where;
      }
    }
  }
}

TEST(RuleReader, AFileThatDidNotOpenCannotBeRead) {
  std::ifstream missing(kData + "/no-such-file.txt");
  try {
    summarize_rules(missing, "no-such-file.txt");
    FAIL() << "no error";
  } catch (const InputError& error) {
    EXPECT_STREQ(error.what(), "no-such-file.txt: cannot be read");
  }
}

// A stream that throws on failure is read like any other, and keeps its exception mask.
TEST(RuleReader, StreamsWithExceptionsEnabledAreReadToTheEnd) {
  std::ifstream file(kData + "/small-rules.txt");
  file.exceptions(std::ios::failbit | std::ios::badbit);
  EXPECT_EQ(summarize_rules(file, "small-rules.txt").rules, 4u);
  EXPECT_EQ(file.exceptions(), std::ios::failbit | std::ios::badbit);
  std::istringstream bad("@1.2.3.4\n");
  bad.exceptions(std::ios::failbit | std::ios::badbit);
  EXPECT_THROW(summarize_rules(bad, "bad"), InputError);
}

// A stream buffer whose reads throw, after giving one good line.
class FailingBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("the device went away");
    served_ = true;
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(line_[0]);
  }

 private:
  std::string line_ = "@1.2.3.4/32 5.6.7.8/32 0 : 65535 80 : 80 0x06/0xFF\n";
  bool served_ = false;
};

TEST(RuleReader, AStreamBufferThatThrowsIsAReadError) {
  for (const bool exceptions : {false, true}) {
    FailingBuffer buffer;
    std::istream in(&buffer);
    if (exceptions) in.exceptions(std::ios::badbit);
    try {
      summarize_rules(in, "device");
      ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
      EXPECT_STREQ(error.what(), "device: read error");
    }
  }
}

}  // namespace
}  // namespace splitcoding
