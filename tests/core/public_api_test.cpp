// The installed API, through its one public header only.
#include <gtest/gtest.h>

#include <cstdint>
#include <splitcoding/splitcoding.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "run_program.hpp"
#include "scheme_reference.hpp"

namespace {

using splitcoding::Scheme;

TEST(PublicApi, BadWidthsAndRangesThrowInvalidArgument) {
  // A width must lie in 1 to 64, low must not exceed high, and high must fit the width: 256 is one
  // past the last 8-bit key. {8, 256, 256} is in order, so only the check against the width can
  // reject it.
  const struct {
    int width;
    std::uint64_t low, high;
  } cases[] = {
      {0, 0, 0},      {65, 0, 0},     {-1, 0, 0},    {1000, 0, 0},  // widths
      {8, 3, 2},      {8, 0, 256},    {8, 256, 256}, {1, 0, 2},     // ranges
      {63, 0, ~0ull}, {16, 0, 65536}, {32, 1, 0},
  };
  for (const reference::SchemeReference& row : reference::kSchemes) {
    const Scheme scheme = row.scheme;
    for (const auto& c : cases) {
      EXPECT_THROW(splitcoding::encode(scheme, c.width, c.low, c.high), std::invalid_argument)
          << c.width << " [" << c.low << ", " << c.high << "]";
      EXPECT_THROW(splitcoding::cost(scheme, c.width, c.low, c.high), std::invalid_argument)
          << c.width << " [" << c.low << ", " << c.high << "]";
    }
    // histogram() takes no range, so the width is its only number to reject.
    for (const int width : {0, 65, -3}) {
      EXPECT_THROW(splitcoding::histogram(scheme, width), std::invalid_argument) << width;
    }
    // The limits themselves are valid, including the full 64-bit range, whose 2^64 keys are one
    // more than a 64-bit count can hold.
    EXPECT_NO_THROW(splitcoding::encode(scheme, 64, 0, ~0ull));
    EXPECT_NO_THROW(splitcoding::encode(scheme, 1, 1, 1));
  }
}

// A value cast into an enum from outside its range is a bad argument, not a crash or a guess.
TEST(PublicApi, ValuesOutsideTheEnumsThrowInvalidArgument) {
  // kSchemeCount moves along when a scheme is added, so it stays the first invalid value as long
  // as the schemes are numbered from 0 without gaps.
  for (const int value : {static_cast<int>(splitcoding::kSchemeCount), 7, -1}) {
    const auto scheme = static_cast<Scheme>(value);
    EXPECT_THROW(splitcoding::cost(scheme, 8, 1, 2), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::encode(scheme, 8, 1, 2), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::scheme_name(scheme), std::invalid_argument) << value;
    EXPECT_THROW(splitcoding::histogram(scheme, 8), std::invalid_argument) << value;
  }
  // This relies on RangeSet's two values being 0 and 1; a third one would make 2 valid and this
  // case fail.
  for (const int value : {2, 5, -1}) {
    EXPECT_THROW(
        splitcoding::histogram(Scheme::split, 8, static_cast<splitcoding::RangeSet>(value)),
        std::invalid_argument)
        << value;
  }
}

// encode() gives the very entries the encode command prints.
TEST(PublicApi, EncodeAgreesWithTheCommandLine) {
  const struct {
    int width;
    std::uint64_t low, high;
  } ranges[] = {
      {4, 1, 13}, {16, 1024, 65535}, {16, 1, 65534}, {32, 7, 4000000000}, {64, 3, ~0ull - 5}};
  for (const reference::SchemeReference& row : reference::kSchemes) {
    const Scheme scheme = row.scheme;
    for (const auto& r : ranges) {
      std::string expected;
      for (const splitcoding::Entry& entry : splitcoding::encode(scheme, r.width, r.low, r.high)) {
        std::ostringstream line;
        // std::hex writes no prefix of its own, hence the literal 0x before both numbers. A line
        // reads like 0x1/0xf in.
        line << std::hex << "0x" << entry.value << "/0x" << entry.mask << ' '
             << (entry.action == splitcoding::Action::in ? "in" : "out") << '\n';
        expected += line.str();
      }
      const std::string arguments =
          "encode --scheme " + std::string(splitcoding::scheme_name(scheme)) + " " +
          std::to_string(r.width) + " " + std::to_string(r.low) + " " + std::to_string(r.high);
      const testing_support::ProgramRun run = testing_support::run_program(arguments);
      ASSERT_EQ(run.status, 0) << arguments;
      std::istringstream lines(run.out);
      // Cuts each printed line after its first blank, which leaves value/mask and action to
      // compare. A line with no blank stays whole, since npos + 1 is 0, and so shows up as a
      // mismatch.
      std::string printed, line;
      while (std::getline(lines, line)) printed += line.substr(line.find(' ') + 1) + '\n';
      EXPECT_EQ(printed, expected) << arguments;
      // The command prints one line per entry, so the newlines count the cost.
      EXPECT_EQ(splitcoding::cost(scheme, r.width, r.low, r.high),
                static_cast<std::uint64_t>(std::count(run.out.begin(), run.out.end(), '\n')))
          << arguments;
    }
  }
}

TEST(PublicApi, HistogramsAndRuleSummaries) {
  const splitcoding::Histogram split = splitcoding::histogram(Scheme::split, 4);
  EXPECT_EQ(splitcoding::range_count(split), 136);
  EXPECT_EQ(splitcoding::entry_count(split), 313);
  EXPECT_EQ(splitcoding::max_cost(split), 4);
  // The extremal count 2 * 2^64 - 1 needs 65 bits, so the expected value is built as a BigInt.
  EXPECT_EQ(splitcoding::range_count(
                splitcoding::histogram(Scheme::optimal, 64, splitcoding::RangeSet::extremal)),
            (splitcoding::BigInt{1} << 65) - 1);
  // Each port range [1024, 65535] takes 6 prefixes, so prefix expansion needs 6 x 6 = 36 entries.
  // Split coding needs 3: one out for 0-1023 in each port, then a single in.
  std::istringstream rules("@1.2.3.4/32 5.6.7.8/32 1024 : 65535 1024 : 65535 0x06/0xFF\n");
  const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(rules, "inline");
  EXPECT_EQ(summary.rules, 1u);
  EXPECT_EQ(summary.prefix_rule_entries, 36u);
  EXPECT_EQ(summary.split_rule_entries, 3u);
  // The line stops after an address without a prefix length; the caller must see this as an
  // InputError.
  std::istringstream bad("@1.2.3.4\n");
  EXPECT_THROW(splitcoding::summarize_rules(bad, "bad"), splitcoding::InputError);
}

TEST(CommandLine, VersionExits0) {
  const testing_support::ProgramRun run = testing_support::run_program("--version");
  EXPECT_EQ(run.status, 0);
  // The version is matched as exact text, so this line has to change together with the program's
  // version number.
  EXPECT_EQ(run.out, "splitcoding 0.2.0\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
