// The command line as users call it: the built binary, its output streams and exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "run_program.hpp"

namespace {

using testing_support::expect_usage_error;
using testing_support::ProgramRun;
using testing_support::run_program;

TEST(CommandLine, UsageErrorsExit2WithOneLineOnStderr) {
  const char* const cases[] = {
      "bogus",
      "--bogus",
      "--widths",
      "--widths 0",
      "--widths 17",
      "--widths 3-2",
      "--widths 1-",
      "--widths -3",
      "--widths 1-2-3",
      "--widths x",
      "--widths ' 3'",
      "--widths 18446744073709551617",
      "--format xml",
      "sweep extra",
      "sweep --widths 1-17",
      "stats --widths 65",
      "stats --widths 0-4",
      "stats --format yaml",
      "stats extra",
  };
  for (const char* arguments : cases) expect_usage_error(arguments);
}

TEST(Encode, BadArgumentsAreUsageErrors) {
  const char* const cases[] = {
      "encode",                            // missing arguments
      "encode 8 1",                        //
      "encode 8 1 2 3",                    // an extra one
      "encode 0 0 0",                      // width out of range
      "encode 65 0 0",                     //
      "encode 8 9 3",                      // LOW > HIGH
      "encode 8 0 256",                    // a key above 2^WIDTH - 1
      "encode 8 0x100 0x100",              //
      "encode 8 -1 3",                     // not a plain non-negative integer
      "encode 8 1.5 3",                    //
      "encode 8 12abc 13",                 //
      "encode 8 0x 3",                     //
      "encode 8 ' 1' 3",                   //
      "encode 8 +1 3",                     //
      "encode 8 1 0xg",                    //
      "encode 64 0 18446744073709551616",  // overflows 64 bits
      "encode 64 0 0x10000000000000000",   //
      "encode 99999999999999999999 0 0",   //
      "encode --scheme range 8 1 3",       // unknown scheme
      "encode --scheme Optimal 8 1 3",     //
      "encode --format csv 8 1 3",         // not a format of encode
      "encode --bogus 8 1 3",              // unknown option
  };
  for (const char* arguments : cases) expect_usage_error(arguments);
}

TEST(CommandLine, HelpOnEveryLevelExits0) {
  for (const char* arguments : {"--help", "-h", "sweep --help", "stats --help", "encode --help",
                                "rules --help", "tcam --help"}) {
    const ProgramRun run = run_program(arguments);
    EXPECT_EQ(run.status, 0) << arguments;
    EXPECT_NE(run.out.find("Usage: splitcoding"), std::string::npos) << arguments;
    EXPECT_EQ(run.err, "") << arguments;
  }
}

TEST(CommandLine, OptionsWithoutCommandRunTheSweep) {
  const ProgramRun implicit = run_program("--widths 2-3 --format csv");
  const ProgramRun explicit_sweep = run_program("sweep --widths 2-3 --format csv");
  EXPECT_EQ(implicit.status, 0);
  EXPECT_TRUE(implicit.out.starts_with("width,ranges,entries,ratio,time_us\n2,10,13,1.300000,"))
      << implicit.out;
  EXPECT_EQ(implicit.out.size(), explicit_sweep.out.size());
  EXPECT_EQ(run_program("--widths 5").out.find("w = 5, average range expansion ratio is 2.922348"),
            0u);
}

TEST(CommandLine, StatsDefaultsToWidths1To32) {
  const ProgramRun run = run_program("stats --format csv");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("width,ranges,")) << run.out;
  EXPECT_NE(run.out.find("\n1,3,3,1.000000,1,3,1.000000,1,3,1.000000,1\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n32,"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n33,"), std::string::npos) << run.out;
}

}  // namespace
