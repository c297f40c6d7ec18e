/*
 * Runs the built program and matches its sweep reports against regular expressions, since the
 * measured times change from run to run while the ratios do not. One test covers short spans of
 * widths in text, CSV and JSON; the other reads the run without arguments line by line and takes
 * each expected ratio from a table indexed by width - 1.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/run_program.hpp"

namespace splitcoding {
namespace {

// The ratio column of the default run, width by width; it does not depend on the machine.
const char* const kRatios[] = {"1.000000", "1.300000", "1.750000",  "2.301471",
                               "2.922348", "3.567788", "4.258600",  "4.968659",
                               "5.720296", "6.487982", "7.289323",  "8.100451",
                               "8.937048", "9.778029", "10.638430", "11.499680"};

TEST(Sweep, ShortSpanInEachFormat) {
  const testing_support::ProgramRun text = testing_support::run_program("sweep --widths 1-3");
  const testing_support::ProgramRun csv =
      testing_support::run_program("sweep --widths 2-3 --format csv");
  // No command name here: options alone must give the sweep too.
  const testing_support::ProgramRun json = testing_support::run_program("--widths 3 --format json");
  const std::regex text_format(
      "w = 1, average range expansion ratio is 1\\.000000, average time:[0-9]+\\.[0-9]{5}us\n"
      "w = 2, average range expansion ratio is 1\\.300000, average time:[0-9]+\\.[0-9]{5}us\n"
      "w = 3, average range expansion ratio is 1\\.750000, average time:[0-9]+\\.[0-9]{5}us\n");
  EXPECT_TRUE(std::regex_match(text.out, text_format)) << text.out;
  // regex_match must consume the whole output, so a missing or extra row fails. The ratio is
  // entries over ranges: 13 / 10 = 1.300000 and 63 / 36 = 1.750000.
  const std::regex csv_format(
      "width,ranges,entries,ratio,time_us\n"
      "2,10,13,1\\.300000,[0-9]+\\.[0-9]{5}\n"
      "3,36,63,1\\.750000,[0-9]+\\.[0-9]{5}\n");
  EXPECT_TRUE(std::regex_match(csv.out, csv_format)) << csv.out;
  const std::regex json_format(
      "\\[\n  \\{\"width\": 3, \"ranges\": 36, \"entries\": 63, \"ratio\": 1\\.750000, "
      "\"time_us\": [0-9]+\\.[0-9]{5}\\}\n\\]\n");
  EXPECT_TRUE(std::regex_match(json.out, json_format)) << json.out;
}

// The whole default run of the built program: sixteen lines, the ratio column digit for digit.
TEST(DefaultRun, PrintsSixteenReportLines) {
  const testing_support::ProgramRun run = testing_support::run_program("");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::string line;
  int width = 0;
  while (std::getline(lines, line)) {
    ++width;
    // ASSERT leaves the test at a seventeenth line, before kRatios[16] would be read past the
    // table's end.
    ASSERT_LE(width, 16) << "extra line: " << line;
    const std::string expected = "w = " + std::to_string(width) +
                                 ", average range expansion ratio is " + kRatios[width - 1] +
                                 ", average time:[0-9]+\\.[0-9]{5}us";
    EXPECT_TRUE(std::regex_match(line, std::regex(expected))) << line;
  }
  // Catches a run that stops early, which the loop alone would accept.
  EXPECT_EQ(width, 16);
  // getline also accepts a last line without its newline, so the ending is checked here.
  EXPECT_EQ(run.out.back(), '\n');
}

}  // namespace
}  // namespace splitcoding
