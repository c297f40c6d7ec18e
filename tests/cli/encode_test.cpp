// The encode command's output, through the built program.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"

namespace {

using testing_support::run_program;

// The range 1 to 13 on 4 bits runs under four schemes, so their costs can be compared: prefix
// takes five entries, split four, optimal and gray three each. Cases without --scheme also pin the
// default, since the JSON expected for one of them names split.
TEST(EncodeCommand, TextAndJsonForEveryScheme) {
  const struct {
    // Everything after the program's name, starting with the subcommand; it also labels the case
    // when an expectation fails.
    const char* arguments;
    // Owned text rather than a literal, because the 64-bit cases splice in a run of 64 stars or 62
    // zeros built at run time.
    std::string out;
  } cases[] = {
      {"encode 8 16 31", "0001**** 0x10/0xf0 in\n"},
      {"encode 8 0x10 0x1F", "0001**** 0x10/0xf0 in\n"},
      {"encode --scheme prefix 4 1 13",
       "0001 0x1/0xf in\n001* 0x2/0xe in\n01** 0x4/0xc in\n10** 0x8/0xc in\n110* 0xc/0xe in\n"},
      {"encode --scheme optimal 4 1 13", "0000 0x0/0xf out\n111* 0xe/0xe out\n**** 0x0/0x0 in\n"},
      // Where the optimum costs what prefix expansion does, keeping the inherited action wins
      // the tie and the prefix cover is printed, not 00011 out and 000** in.
      {"encode --scheme optimal 5 0 2", "0000* 0x0/0x1e in\n00010 0x2/0x1f in\n"},
      {"encode --format json 4 1 13",
       "{\"width\": 4, \"low\": 1, \"high\": 13, \"scheme\": \"split\", \"key\": \"binary\", "
       "\"entries\": [\n"
       "  {\"pattern\": \"0000\", \"value\": \"0x0\", \"mask\": \"0xf\", \"action\": \"out\"},\n"
       "  {\"pattern\": \"0***\", \"value\": \"0x0\", \"mask\": \"0x8\", \"action\": \"in\"},\n"
       "  {\"pattern\": \"10**\", \"value\": \"0x8\", \"mask\": \"0xc\", \"action\": \"in\"},\n"
       "  {\"pattern\": \"110*\", \"value\": \"0xc\", \"mask\": \"0xe\", \"action\": \"in\"}\n"
       "]}\n"},
      {"encode --scheme optimal --format json 16 1024 65535",
       "{\"width\": 16, \"low\": 1024, \"high\": 65535, \"scheme\": \"optimal\", \"key\": "
       "\"binary\", \"entries\": [\n"
       "  {\"pattern\": \"000000**********\", \"value\": \"0x0\", \"mask\": \"0xfc00\", "
       "\"action\": \"out\"},\n"
       "  {\"pattern\": \"****************\", \"value\": \"0x0\", \"mask\": \"0x0\", "
       "\"action\": \"in\"}\n"
       "]}\n"},
      {"encode --scheme prefix --format json 64 0 18446744073709551615",
       "{\"width\": 64, \"low\": 0, \"high\": 18446744073709551615, \"scheme\": \"prefix\", "
       "\"key\": \"binary\", \"entries\": [\n  {\"pattern\": \"" +
           std::string(64, '*') +
           "\", \"value\": \"0x0\", \"mask\": \"0x0\", \"action\": \"in\"}\n]}\n"},
      // Keys 4-11 and their mirror images 2-3, 12-13 around the middle 8 share Gray patterns.
      {"encode --scheme gray 4 1 13", "*1** 0x4/0x4 in\n*01* 0x2/0x6 in\n0001 0x1/0xf in\n"},
      // 2^63 - 1 and 2^63 are mirror images around the middle: one pattern.
      {"encode --scheme gray --format json 64 0x7fffffffffffffff 0x8000000000000000",
       "{\"width\": 64, \"low\": 9223372036854775807, \"high\": 9223372036854775808, "
       "\"scheme\": \"gray\", \"key\": \"gray\", \"entries\": [\n  {\"pattern\": \"*1" +
           std::string(62, '0') +
           "\", \"value\": \"0x4000000000000000\", \"mask\": \"0x7fffffffffffffff\", "
           "\"action\": \"in\"}\n]}\n"},
  };
  // The checks are EXPECTs, so one failing case does not keep the later ones from running.
  for (const auto& c : cases) {
    const testing_support::ProgramRun run = run_program(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments;
    EXPECT_EQ(run.err, "") << c.arguments;
    // The whole output must match, entry order included, because the first entry that matches a
    // key decides. For split on 1 to 13, key 0 matches both 0000 out and 0*** in, so swapping them
    // would put 0 in the range; 14 and 15 match no entry and so stay outside.
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
}

}  // namespace
