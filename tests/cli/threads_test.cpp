// --threads on the command line: rules and tcam give the same output, byte for byte, on every
// number of threads (the shared sets and a generated set of many groups), and a number of threads
// out of range is a usage error of rules, tcam and check alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/grouped_rules.hpp"
#include "support/run_program.hpp"

namespace {

using testing_support::run_program;

const std::filesystem::path kShared = SPLITCODING_SHARED_DATA;

// The sets: the shared ones that are there, and the generated one, written for the test.
std::vector<std::string> rule_files() {
  std::vector<std::string> files;
  for (const char* name : {"classbench-acl1.txt", "classbench-fw1.txt", "classbench-ipc1.txt"}) {
    if (std::filesystem::exists(kShared / name)) files.push_back((kShared / name).string());
  }
  const std::filesystem::path generated =
      std::filesystem::temp_directory_path() / ("splitcoding-threads-" + std::to_string(getpid()));
  std::ofstream(generated) << testing_support::grouped_rule_file(7, 16, 10);
  files.push_back(generated.string());
  return files;
}

TEST(ThreadsOption, EveryThreadCountGivesTheSameOutput) {
  const std::vector<std::string> files = rule_files();
  const std::vector<std::string> commands = {"tcam", "tcam --order file", "rules --format json",
                                             "rules --order file --format json"};
  for (const std::string& file : files) {
    for (const std::string& command : commands) {
      const std::string base = command + " '" + file + "'";
      const testing_support::ProgramRun one = run_program(base + " --threads 1");
      ASSERT_EQ(one.status, 0) << base << ": " << one.err;
      for (const char* threads : {"2", "8", "0"}) {
        const testing_support::ProgramRun many = run_program(base + " --threads " + threads);
        EXPECT_EQ(many.status, 0) << base << " --threads " << threads;
        EXPECT_TRUE(many.out == one.out) << base << " --threads " << threads;
        EXPECT_EQ(many.err, one.err) << base << " --threads " << threads;
      }
    }
  }
  std::filesystem::remove(files.back());
}

TEST(ThreadsOption, ANumberOutOfRangeIsAUsageError) {
  const std::string file = "'" + std::string(SPLITCODING_TEST_DATA) + "/small-rules.txt'";
  const struct {
    std::string arguments, message;
  } cases[] = {
      {"rules --threads -1 " + file,
       "--threads '-1' is not a number of threads from 0 (the "
       "machine's cores) to 1024"},
      {"tcam --threads 1025 " + file,
       "--threads '1025' is not a number of threads from 0 (the "
       "machine's cores) to 1024"},
      {"tcam --threads many " + file,
       "--threads 'many' is not a number of threads from 0 (the "
       "machine's cores) to 1024"},
      {"check --threads 2000 " + file + " " + file,
       "--threads '2000' is not a number of threads from 0 (the machine's cores) to 1024"},
  };
  for (const auto& c : cases) {
    testing_support::expect_usage_error(c.arguments);
    const std::string command = c.arguments.substr(0, c.arguments.find(' '));
    EXPECT_EQ(run_program(c.arguments).err,
              "splitcoding: " + c.message + " (see 'splitcoding " + command + " --help')\n")
        << c.arguments;
  }
}

}  // namespace
