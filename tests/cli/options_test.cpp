/*
 * Checks the command-line number parsers and the two one-line notices about work running out. The
 * parsers are called directly on literal text: parse_unsigned answers a bad string with an empty
 * optional, while parse_widths throws UsageError. The notice functions write to a stream they are
 * given, so small lambdas pass them a string stream and compare the text whole, final newline
 * included.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "status.hpp"

namespace splitcoding {
namespace {

TEST(ParseUnsigned, Table) {
  const struct {
    const char* text;
    // An empty optional means the text must be refused as a whole. The accepted rows fix the base:
    // "007" is 7, so a leading zero does not select octal, and "0x1f" is 1 * 16 + 15 = 31.
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0xFFFFFFFFFFFFFFFF", ~std::uint64_t{0}},
      {"18446744073709551615", ~std::uint64_t{0}},
      {"18446744073709551616", std::nullopt},  // one past 2^64 - 1
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x-1", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0b101", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The quotes around the text keep the empty string and the rows with a leading or trailing blank
  // readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << '"' << c.text << '"';
}

// The second argument is the largest width allowed: 64 passes as the end of "1-64" under a limit
// of 64, while "17" is refused under 16. A single width gives a span whose first and last are
// equal.
TEST(ParseWidths, AcceptsOneWidthOrASpan) {
  EXPECT_EQ(parse_widths("5", 16).first, 5);
  EXPECT_EQ(parse_widths("5", 16).last, 5);
  EXPECT_EQ(parse_widths("1-64", 64).first, 1);
  EXPECT_EQ(parse_widths("1-64", 64).last, 64);
  for (const char* bad : {"", "0", "17", "3-2", "-", "1-", "-3", "1-2-3", "0x3", "a", "1 - 2"}) {
    EXPECT_THROW(parse_widths(bad, 16), UsageError) << bad;
  }
}

}  // namespace
}  // namespace splitcoding

// The line that says the compiler ran out of work: none for 0 rules, the stages that ran out, the
// count and its noun otherwise, the file's name printable.
TEST(ReportFallback, OneLineOnlyWhenRulesWereLeftInFileOrder) {
  using splitcoding::CompilerStages;
  // A fresh stream for each call keeps one notice from being appended to the previous one.
  const auto reported = [](const std::string& file, std::uint64_t rules,
                           const CompilerStages& stages) {
    std::ostringstream err;
    splitcoding::report_fallback(file, rules, stages, err);
    return err.str();
  };
  // The three flags stand for the order, choice and pruning stages, in that sequence. A flag that
  // is set prints nothing while the rule count is 0.
  EXPECT_EQ(reported("a.txt", 0, {true, false, false}), "");
  EXPECT_EQ(reported("a.txt", 1, {true, false, false}),
            "splitcoding: a.txt: the compiler ran out of work in its order stage; 1 rule is imaged "
            "in file order (the table is still exact)\n");
  EXPECT_EQ(
      reported("b\x01.txt", 3, {false, true, false}),
      "splitcoding: b\\x01.txt: the compiler ran out of work in its choice stage; 3 rules are "
      "imaged in file order (the table is still exact)\n");
  struct Case {
    CompilerStages stages;
    const char* in;
  };
  // With two stages the names are joined by "and"; with three, a comma comes first. The names keep
  // the order of the flags.
  for (const Case c : {Case{{false, false, true}, "in its pruning stage"},
                       Case{{true, true, false}, "in its order and choice stages"},
                       Case{{false, true, true}, "in its choice and pruning stages"},
                       Case{{true, false, true}, "in its order and pruning stages"},
                       Case{{true, true, true}, "in its order, choice and pruning stages"}}) {
    EXPECT_EQ(reported("c", 2, c.stages),
              std::string("splitcoding: c: the compiler ran out of work ") + c.in +
                  "; 2 rules are imaged in file order (the table is still exact)\n");
  }
}

// The line that says the file-order construction ran out of work: none for 0 rules, the count
// with its noun and verb, the image named where it is not the one written.
TEST(ReportDirectRules, OneLineOnlyWhenRulesTookTheirDirectForms) {
  // The parameter order differs from that of report_direct_rules, where the stream comes before
  // the image's name.
  const auto reported = [](const std::string& file, std::uint64_t rules, const char* of) {
    std::ostringstream err;
    splitcoding::report_direct_rules(file, rules, err, of);
    return err.str();
  };
  const struct {
    const char* file;
    std::uint64_t rules;
    const char* of;
    const char* line;
  } cases[] = {
      {"a.txt", 0, "", ""},
      {"a.txt", 1, "",
       "splitcoding: a.txt: the file-order construction ran out of work; 1 rule takes its direct "
       "forms (the table is still exact)\n"},
      {"b\x01.txt", 3, "",
       "splitcoding: b\\x01.txt: the file-order construction ran out of work; 3 rules take their "
       "direct forms (the table is still exact)\n"},
      {"c", 2, " of the file-order figure",
       "splitcoding: c: the file-order construction ran out of work; 2 rules of the file-order "
       "figure take their direct forms (the table is still exact)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.file, c.rules, c.of), c.line) << c.file;
}
