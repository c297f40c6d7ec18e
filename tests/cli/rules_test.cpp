/*
 * Runs the program's rules command and compares what it prints, as text and as JSON, with figures
 * worked out by hand. Most tests feed it small-rules.txt, by path or through standard input, so
 * the expected counts are tied to that file and change with it. The other tests cover unreadable
 * or malformed files, which exit with 1, wrong options, which are usage errors, and input without
 * rules, which is not an error. Exact text is compared throughout, so a changed word in the report
 * must be changed here too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "support/run_program.hpp"

namespace {

// Used for opening the file in the test and for the paths expected in the output, where shell
// quotes would be wrong.
const std::string kData = SPLITCODING_TEST_DATA;
// The same, quoted for the shell command line the tests run the program with.
const std::string kDataArg = "'" + kData + "'";

// The same rules go in twice in one run, by path and as "-". Both objects must hold identical
// figures and come in the order of the arguments.
TEST(RulesCommand, JsonFromAFileAndFromStandardInput) {
  // The test reads the file itself so that it can pass the same bytes through standard input.
  std::ifstream file(kData + "/small-rules.txt");
  std::stringstream contents;
  contents << file.rdbuf();
  const testing_support::ProgramRun run = testing_support::run_program(
      "rules --format json " + kDataArg + "/small-rules.txt -", contents.str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The sizes can be checked by hand. The key is 2 * 32 + 2 * 16 + 8 + 16 = 120 bits, so 10
  // entries take 1200 bits and 49 take 5880. Under prefix expansion, the rule with both ranges
  // takes 6 * 6 = 36 entries, two rules take 6 and one takes 1, together 49. Without range
  // checkers, the checker figures equal those of prefix expansion.
  const std::string figures =
      "\"rules\": 4, \"source_port\": {\"distinct\": 2, \"split_entries\": 6, "
      "\"prefix_entries\": 14, \"optimal_entries\": 6, \"gray_entries\": 14, "
      "\"split_distinct_entries\": 3, \"prefix_distinct_entries\": 7, "
      "\"optimal_distinct_entries\": 3, \"gray_distinct_entries\": 7}, "
      "\"destination_port\": {\"distinct\": 2, \"split_entries\": 10, \"prefix_entries\": 14, "
      "\"optimal_entries\": 8, \"gray_entries\": 8, \"split_distinct_entries\": 5, "
      "\"prefix_distinct_entries\": 7, \"optimal_distinct_entries\": 4, "
      "\"gray_distinct_entries\": 4}, "
      "\"prefix_rule_entries\": 49, \"split_rule_entries\": 12, "
      "\"split_single_lookup_entries\": 10, \"gray_rule_entries\": 28, "
      "\"split_single_lookup_file_order_entries\": 12, \"split_single_lookup_fallback_rules\": 0, "
      "\"range_checkers\": [], \"checker_rule_entries\": 49, \"key_width_bits\": 120, "
      "\"split_single_lookup_bits\": 1200, \"prefix_rule_bits\": 5880, "
      "\"checker_key_width_bits\": 120, \"checker_rule_bits\": 5880}";
  // The "file" value is the path without the shell quotes, and the closing bracket ends the
  // output, so anything printed after the list would fail the comparison.
  EXPECT_EQ(run.out, "[\n  {\"file\": \"" + kData + "/small-rules.txt\", " + figures +
                         ",\n  {\"file\": \"-\", " + figures + "\n]\n");
}

// The fixture's figures as SummarizeRules.SmallFixtureByHand works them out, with the percentages:
// source 8 of 14 saved, destination 4 of 14 saved and 2 over the optimum's 8, rule level 37 of 49
// saved under split coding and 21 of 49 under Gray coding.
TEST(RulesCommand, TextTable) {
  // The lambda is called on the spot and returns the file's contents as the program's standard
  // input, which is why the report is headed "-".
  const testing_support::ProgramRun run = testing_support::run_program("rules -", [] {
    std::ifstream file(kData + "/small-rules.txt");
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }());
  EXPECT_EQ(run.status, 0) << run.err;
  // A saving is the part of the prefix count that is avoided: (14 - 6) / 14 = 57.14% for the
  // source port and (49 - 10) / 49 = 79.59% for the first line on whole rules. Excess is measured
  // against the optimum instead: (10 - 8) / 8 = 25.00% for the destination port.
  EXPECT_EQ(
      run.out,
      "-: 4 rules\n"
      "port         distinct  split  prefix  saving  optimal  excess  gray  split (distinct)  "
      "prefix (distinct)  saving  optimal (distinct)  excess  gray (distinct)\n"
      "source              2      6      14  57.14%        6   0.00%    14                 3  "
      "                7  57.14%                   3   0.00%                7\n"
      "destination         2     10      14  28.57%        8  25.00%     8                 5  "
      "                7  28.57%                   4  25.00%                4\n"
      "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
      "whole table: 10, saving 79.59%\n"
      "entries of the rules in one TCAM, prefix expansion of both ports: 49\n"
      "entries of the rules in one TCAM, split coding of both ports, each rule's entries "
      "read on their own (needs hardware that does so, not an ordinary TCAM): 12, saving "
      "75.51%\n"
      "entries of the rules in one TCAM, Gray coding of both ports, either lookup: 28, saving "
      "42.86%\n"
      "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
      "whole table, rules in file order: 12, saving 75.51%\n"
      "key width of the images: 120 bits (addresses 32 each, ports 16 each, protocol 8, flags "
      "16)\n"
      "bits of the rules in one TCAM, split coding of both ports, one lookup over the whole "
      "table: 1200 (10 entries of 120 bits)\n"
      "bits of the rules in one TCAM, prefix expansion of both ports: 5880 (49 entries of 120 "
      "bits)\n");
}

// Covers a path that does not exist, a directory and a malformed line, the last reported with its
// file and line number.
TEST(RulesCommand, BadInputExits1AndPrintsNoResult) {
  const struct {
    std::string arguments, message;
  } cases[] = {
      {"rules /nonexistent/rules.txt", "splitcoding: /nonexistent/rules.txt: No such file"},
      {"rules " + kDataArg, "splitcoding: " + kData + ": Is a directory"},
      {"rules " + kDataArg + "/bad-prefix-length.txt",
       "splitcoding: " + kData + "/bad-prefix-length.txt:3: destination address prefix length"},
      // A good file before a bad one is not printed either.
      {"rules " + kDataArg + "/small-rules.txt " + kDataArg + "/bad-prefix-length.txt",
       "splitcoding: " + kData + "/bad-prefix-length.txt:3: "},
  };
  for (const auto& c : cases) {
    const testing_support::ProgramRun run = testing_support::run_program(c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    // Also holds for the row with a good file first, so no report may be written before the last
    // file has been read without error.
    EXPECT_EQ(run.out, "") << c.arguments;
    // Only the beginning is compared, since the expected messages stop short of the full line.
    EXPECT_TRUE(run.err.starts_with(c.message)) << c.arguments << ": " << run.err;
  }
}

TEST(RulesCommand, UsageErrors) {
  // In turn: no file at all, an unknown format and an unknown option.
  for (const char* arguments : {"rules", "rules --format csv -", "rules --bogus -"}) {
    testing_support::expect_usage_error(arguments);
  }
}

// small-rules.txt: source 1024-65535 (6 prefixes) and destination 1-14 (6) both save 35 of the 49
// entries; the tie goes to the source port. Rule 4 then takes 6 instead of 36, and destination
// 1-14 saves 5 on rule 3 and 5 on rule 4: 4 entries, one per rule, and no range left to check.
// The README quotes the lines from the key width on; its sizes are worked out by hand here.
TEST(RulesCommand, RangeCheckers) {
  const std::string file = kDataArg + "/small-rules.txt";
  // Both checkers are used, and each adds a bit to the key: 120 + 2 = 122 bits, times 4 entries,
  // is 488. The saving is (49 - 4) / 49 = 91.84%.
  const testing_support::ProgramRun text =
      testing_support::run_program("rules --range-checkers 2 " + file);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.ends_with(
      "Gray coding of both ports, either lookup: 28, saving 42.86%\n"
      "entries of the rules in one TCAM, split coding of both ports, one lookup over the whole "
      "table, rules in file order: 12, saving 75.51%\n"
      "key width of the images: 120 bits (addresses 32 each, ports 16 each, protocol 8, flags "
      "16)\n"
      "bits of the rules in one TCAM, split coding of both ports, one lookup over the whole "
      "table: 1200 (10 entries of 120 bits)\n"
      "bits of the rules in one TCAM, prefix expansion of both ports: 5880 (49 entries of 120 "
      "bits)\n"
      "entries of the rules in one TCAM, 2 range checkers and prefix expansion of the other "
      "ranges, either lookup: 4, saving 91.84%\n"
      "bits of the rules in one TCAM, 2 range checkers and prefix expansion of the other "
      "ranges, a key bit a checker: 488 (4 entries of 122 bits)\n"
      "range checkers from bit 0: source_port 1024-65535, destination_port 1-14\n"))
      << text.out;
  // One checker goes to the source range. It saves 30 entries on rule 4 and 5 on the other rule
  // with that range, so 49 - 35 = 14 remain, and 14 * 121 bits = 1694. The per-rule lookup is
  // given to show that the checker lines are printed for it as well.
  const testing_support::ProgramRun one =
      testing_support::run_program("rules --lookup per-rule --range-checkers 1 " + file);
  EXPECT_TRUE(
      one.out.ends_with("1 range checker and prefix expansion of the other ranges, "
                        "either lookup: 14, saving 71.43%\n"
                        "bits of the rules in one TCAM, 1 range checker and prefix expansion "
                        "of the other ranges, a key bit a checker: 1694 (14 entries of 121 "
                        "bits)\n"
                        "range checkers from bit 0: source_port 1024-65535\n"))
      << one.out;
  // Asking for more checkers than are useful is not an error: two are used, the text tells how
  // many were asked for, and the entry count stays at 4.
  const testing_support::ProgramRun more =
      testing_support::run_program("rules --range-checkers 64 " + file);
  EXPECT_NE(more.out.find("2 range checkers (64 asked, no other range saves an entry) and prefix "
                          "expansion of the other ranges, either lookup: 4, saving 91.84%\n"),
            std::string::npos)
      << more.out;
  // The full range 0-65535 and the single port 80 take one entry each under prefix expansion, so a
  // checker has nothing to save. None is used and the key stays at 120 bits.
  const testing_support::ProgramRun useless = testing_support::run_program(
      "rules --range-checkers 3 -", "@0.0.0.0/0 0.0.0.0/0 0 : 65535 80 : 80 0x06/0xFF\n");
  EXPECT_TRUE(useless.out.ends_with(
      "0 range checkers (3 asked, no range saves an entry) and prefix expansion of the other "
      "ranges, either lookup: 1, saving 0.00%\n"
      "bits of the rules in one TCAM, 0 range checkers and prefix expansion of the other "
      "ranges, a key bit a checker: 120 (1 entry of 120 bits)\n"
      "range checkers: none, no range takes more than one entry\n"))
      << useless.out;
  // Without checkers the text is today's.
  EXPECT_EQ(testing_support::run_program("rules --range-checkers 0 " + file).out,
            testing_support::run_program("rules " + file).out);
  // Together with the comparison above, this shows that leaving the option out and giving 0 print
  // the same text, and that this text does not mention checkers at all.
  EXPECT_EQ(testing_support::run_program("rules " + file).out.find("range checker"),
            std::string::npos);
  // Three are asked for and two are listed, in the order of their key bits. JSON gives the
  // checkers in use and, unlike the text, not the number asked for.
  const testing_support::ProgramRun json =
      testing_support::run_program("rules --format json --range-checkers 3 " + file);
  EXPECT_TRUE(json.out.ends_with(
      "\"split_single_lookup_fallback_rules\": 0, \"range_checkers\": [{\"field\": "
      "\"source_port\", \"low\": "
      "1024, \"high\": 65535}, {\"field\": \"destination_port\", \"low\": 1, \"high\": 14}], "
      "\"checker_rule_entries\": 4, \"key_width_bits\": 120, \"split_single_lookup_bits\": 1200, "
      "\"prefix_rule_bits\": 5880, \"checker_key_width_bits\": 122, \"checker_rule_bits\": "
      "488}\n]\n"))
      << json.out;
  // With 0 checkers the JSON keeps the same keys: the list is empty and the checker figures repeat
  // the prefix ones, 49 entries and 5880 bits. A reader of the JSON need not test whether a key is
  // there.
  const testing_support::ProgramRun none =
      testing_support::run_program("rules --format json --range-checkers 0 " + file);
  EXPECT_TRUE(
      none.out.ends_with("\"split_single_lookup_fallback_rules\": 0, \"range_checkers\": [], "
                         "\"checker_rule_entries\": 49, \"key_width_bits\": 120, "
                         "\"split_single_lookup_bits\": 1200, \"prefix_rule_bits\": 5880, "
                         "\"checker_key_width_bits\": 120, \"checker_rule_bits\": 5880}\n]\n"))
      << none.out;
}

// A bad number of checkers: exit 2, one line, nothing printed, for both commands.
TEST(RulesCommand, BadNumbersOfRangeCheckersAreUsageErrors) {
  // The commands are prefixes to which the option and "-" are added, so an entry may carry options
  // of its own, as the one for tcam does.
  for (const std::string command : {"rules", "tcam --scheme prefix"}) {
    // These are pasted into a shell command, hence the inner quotes: they deliver an empty
    // argument and one with a leading blank. -1 and 65 lie just outside the permitted 0 to 64, and
    // the long number does not fit 64 bits.
    for (const std::string k :
         {"-1", "65", "100000000000000000000", "x", "''", "1.5", "' 3'", "3x"}) {
      testing_support::expect_usage_error(command + " --range-checkers " + k + " -");
    }
    // Here "-" stands directly after the option, in the place of its number, and must not be taken
    // for one.
    testing_support::expect_usage_error(command + " --range-checkers -");
  }
}

// No rules: every count 0 and every percentage "-", for each scheme of the table, and no error.
TEST(RulesCommand, EmptyAndBlankFiles) {
  // The expected cells are built from kSchemes, the program's own table, so a scheme added there
  // is expected here without an edit.
  std::string zeros;
  for (int over = 0; over < 2; ++over) {  // the rules, then the distinct ranges
    for (const splitcoding::SchemeInfo& scheme : splitcoding::kSchemes) {
      zeros += " 0";
      // A percentage column follows the count only for schemes that have a comparison with split
      // coding. With nothing to compare it shows "-", as a division by zero entries would have no
      // value.
      if (!scheme.versus_split.empty()) zeros += " -";
    }
  }
  // Empty input, blank lines, a line of blank and tab, and a bare CRLF must all read as a file of
  // 0 rules.
  for (const char* input : {"", "\n", "\n \t\n\n", "\r\n"}) {
    const testing_support::ProgramRun run = testing_support::run_program("rules -", input);
    EXPECT_EQ(run.status, 0) << '"' << input << '"';
    EXPECT_EQ(run.err, "") << '"' << input << '"';
    std::istringstream lines(run.out);
    // The report has 12 lines when there are no checkers. If one were missing, getline would leave
    // its string empty and the comparison for that line would fail.
    std::vector<std::string> line(12);
    for (std::string& text : line) std::getline(lines, text);
    EXPECT_EQ(line[0], "-: 0 rules");
    // Rows 2 and 3 are the two ports, below the title and the column headings.
    for (const std::size_t row : {2, 3}) {
      const std::regex blanks(" +");
      // Runs of blanks are reduced to one, so this test depends on the cells and their order but
      // not on the column widths, which TextTable covers.
      EXPECT_EQ(std::regex_replace(line[row], blanks, " "),
                std::string(row == 2 ? "source" : "destination") + " 0" + zeros);
    }
    // From here on each line is compared in full. The savings are "-" again, and the counts and
    // sizes are plain zeros.
    EXPECT_EQ(line[4],
              "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
              "whole table: 0, saving -");
    EXPECT_EQ(line[5], "entries of the rules in one TCAM, prefix expansion of both ports: 0");
    EXPECT_EQ(line[6],
              "entries of the rules in one TCAM, split coding of both ports, each rule's entries "
              "read on their own (needs hardware that does so, not an ordinary TCAM): 0, saving -");
    EXPECT_EQ(line[7],
              "entries of the rules in one TCAM, Gray coding of both ports, either lookup: 0, "
              "saving -");
    EXPECT_EQ(line[8],
              "entries of the rules in one TCAM, split coding of both ports, one lookup over the "
              "whole table, rules in file order: 0, saving -");
    EXPECT_EQ(line[9],
              "key width of the images: 120 bits (addresses 32 each, ports 16 each, protocol 8, "
              "flags 16)");
    // The key width is still given as 120 bits, since it comes from the fields and not from the
    // rules; only the product is 0.
    EXPECT_EQ(line[10],
              "bits of the rules in one TCAM, split coding of both ports, one lookup over the "
              "whole table: 0 (0 entries of 120 bits)");
    EXPECT_EQ(line[11],
              "bits of the rules in one TCAM, prefix expansion of both ports: 0 (0 entries of 120 "
              "bits)");
    // Adds up the lengths of the 12 lines, starting from 12 for the newlines that getline removed.
    // Equality means that the last line ends in a newline and that nothing follows it.
    EXPECT_EQ(run.out.size(), std::accumulate(line.begin(), line.end(), line.size(),
                                              [](std::size_t size, const std::string& text) {
                                                return size + text.size();
                                              }));
  }
}

}  // namespace
