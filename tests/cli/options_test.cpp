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
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << '"' << c.text << '"';
}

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

// The line that says the compiler ran out of work: none for 0 rules, the count and its noun
// otherwise, the file's name printable.
TEST(ReportFallback, OneLineOnlyWhenRulesWereLeftInFileOrder) {
  const auto reported = [](const std::string& file, std::uint64_t rules) {
    std::ostringstream err;
    splitcoding::report_fallback(file, rules, err);
    return err.str();
  };
  EXPECT_EQ(reported("a.txt", 0), "");
  EXPECT_EQ(reported("a.txt", 1),
            "splitcoding: a.txt: the compiler ran out of work; 1 rule is imaged in file order (the "
            "table is still exact)\n");
  EXPECT_EQ(reported("b\x01.txt", 3),
            "splitcoding: b\\x01.txt: the compiler ran out of work; 3 rules are imaged in file "
            "order (the table is still exact)\n");
}
