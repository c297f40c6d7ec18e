#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "run_program.hpp"

namespace {

const std::string kData = SPLITCODING_TEST_DATA;
// The same, quoted for the shell command line the tests run the program with.
const std::string kDataArg = "'" + kData + "'";

TEST(RulesCommand, JsonFromAFileAndFromStandardInput) {
  std::ifstream file(kData + "/small-rules.txt");
  std::stringstream contents;
  contents << file.rdbuf();
  const testing_support::ProgramRun run = testing_support::run_program(
      "rules --format json " + kDataArg + "/small-rules.txt -", contents.str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string figures =
      "\"rules\": 4, \"source_port\": {\"distinct\": 2, \"split_entries\": 6, "
      "\"prefix_entries\": 14, \"optimal_entries\": 6, \"split_distinct_entries\": 3, "
      "\"prefix_distinct_entries\": 7, \"optimal_distinct_entries\": 3}, "
      "\"destination_port\": {\"distinct\": 2, \"split_entries\": 10, \"prefix_entries\": 14, "
      "\"optimal_entries\": 8, \"split_distinct_entries\": 5, \"prefix_distinct_entries\": 7, "
      "\"optimal_distinct_entries\": 4}, "
      "\"prefix_rule_entries\": 49, \"split_rule_entries\": 12}";
  EXPECT_EQ(run.out, "[\n  {\"file\": \"" + kData + "/small-rules.txt\", " + figures +
                         ",\n  {\"file\": \"-\", " + figures + "\n]\n");
}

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
    EXPECT_EQ(run.out, "") << c.arguments;
    EXPECT_TRUE(run.err.starts_with(c.message)) << c.arguments << ": " << run.err;
  }
}

TEST(RulesCommand, UsageErrors) {
  for (const char* arguments : {"rules", "rules --format csv -", "rules --bogus -"}) {
    testing_support::expect_usage_error(arguments);
  }
}

}  // namespace
