// The command line as users call it: the built binary, its output streams and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "commands.hpp"
#include "range/schemes.hpp"
#include "support/run_program.hpp"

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
  // At width 1 each of the three ranges takes one entry under every scheme.
  std::string width_1 = "\n1,3";
  for (std::size_t i = 0; i < splitcoding::kSchemes.size(); ++i) width_1 += ",3,1.000000,1";
  EXPECT_NE(run.out.find(width_1 + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n32,"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n33,"), std::string::npos) << run.out;
}

// An unknown option is named even where an argument is missing too; arguments that were not
// expected are listed in the order given; an option without its value, or given twice, is said so.
TEST(CommandLine, UnknownOptionsAndExtraArgumentsAreNamedAsGiven) {
  const struct {
    const char* arguments;
    std::string message;
  } cases[] = {
      {"tcam --bogus", "unknown option '--bogus' (see 'splitcoding tcam --help')"},
      {"tcam --bogus -", "unknown option '--bogus' (see 'splitcoding tcam --help')"},
      {"rules -x", "unknown option '-x' (see 'splitcoding rules --help')"},
      {"stats --bogus=3", "unknown option '--bogus' (see 'splitcoding stats --help')"},
      {"--bogus", "unknown option '--bogus' (see 'splitcoding sweep --help')"},
      {"encode 8 1 2 4 encode", "unexpected arguments: 4 encode (see 'splitcoding encode --help')"},
      {"encode 8 1 2 3", "unexpected argument: 3 (see 'splitcoding encode --help')"},
      {"encode -- 8 1 2 -3 x", "unexpected arguments: -3 x (see 'splitcoding encode --help')"},
      {"tcam a b c", "unexpected arguments: b c (see 'splitcoding tcam --help')"},
      {"sweep 1 2", "unexpected arguments: 1 2 (see 'splitcoding sweep --help')"},
      {"sweep --format", "--format needs a value (see 'splitcoding sweep --help')"},
      {"encode 8 1 2 --scheme", "--scheme needs a value (see 'splitcoding encode --help')"},
      {"stats --widths 1 --widths=2",
       "--widths may be given only once (see 'splitcoding stats --help')"},
      {"rules --lookup= -",
       "unknown --lookup '': expected single or per-rule (see 'splitcoding "
       "rules --help')"},
      {"stats --widths= --extremal",
       "--widths '': expected a width A or a span A-B of widths in 1-64 (see 'splitcoding stats "
       "--help')"},
      {"tcam --format ovs --table 1 --table 2 -",
       "--table may be given only once (see 'splitcoding tcam --help')"},
      // An option that takes a value and took the file: the message names both.
      {"rules --range-checkers t1.txt",
       "FILE is required: --range-checkers took 't1.txt' as its K, not as FILE (see "
       "'splitcoding rules --help')"},
      {"tcam --format ovs --table t1.txt",
       "FILE is required: --table took 't1.txt' as its N, not as FILE (see 'splitcoding tcam "
       "--help')"},
      {"tcam --scheme t1.txt",
       "FILE is required: --scheme took 't1.txt' as its SCHEME, not as FILE (see 'splitcoding "
       "tcam --help')"},
      {"rules --input nft --chain t1.txt",
       "FILE is required: --chain took 't1.txt' as its CHAIN, not as FILE (see 'splitcoding "
       "rules --help')"},
      {"rules --lookup t1.txt",
       "FILE is required: --lookup took 't1.txt' as its LOOKUP, not as FILE (see 'splitcoding "
       "rules --help')"},
      {"tcam --order t1.txt",
       "FILE is required: --order took 't1.txt' as its ORDER, not as FILE (see 'splitcoding "
       "tcam --help')"},
      {"check rules.txt --samples image.txt",
       "IMAGE is required: --samples took 'image.txt' as its N, not as IMAGE (see 'splitcoding "
       "check --help')"},
      // A flag takes no value: the missing file is missing.
      {"tcam --input nft --skip-unsupported", "FILE is required (see 'splitcoding tcam --help')"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_program(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
    EXPECT_EQ(run.err, "splitcoding: " + c.message + "\n") << c.arguments;
  }
  // A negative number is a value, which the command itself refuses.
  EXPECT_TRUE(run_program("encode 8 -1 3").err.starts_with("splitcoding: LOW '-1' is not"));
}

// Arguments after "--" that no command takes are listed in the order given, by every command and
// with no command at all, as before it.
TEST(CommandLine, ExtraArgumentsAfterTheMarkAreNamedAsGiven) {
  const struct {
    const char* arguments;
    const char* command;
    const char* extras;
  } cases[] = {
      {"-- a b c", "sweep", "arguments: a b c"},
      {"--widths 2 -- a b c", "sweep", "arguments: a b c"},
      {"sweep -- a b c", "sweep", "arguments: a b c"},
      {"sweep -- a", "sweep", "argument: a"},
      {"sweep x -- a b", "sweep", "arguments: x a b"},
      {"stats -- a b c", "stats", "arguments: a b c"},
      {"stats --widths 3 x -- a", "stats", "arguments: x a"},
      {"encode 8 1 2 -- a b c", "encode", "arguments: a b c"},
      {"encode 8 -- 1 2 a b c", "encode", "arguments: a b c"},
      {"tcam - -- a b c", "tcam", "arguments: a b c"},
      {"tcam -- - a b c", "tcam", "arguments: a b c"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_program(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
    EXPECT_EQ(run.err, "splitcoding: unexpected " + std::string(c.extras) + " (see 'splitcoding " +
                           c.command + " --help')\n")
        << c.arguments;
  }
}

// Every option and flag of every command, given twice, is a usage error that names it; the table
// is the commands' own options, so an option added later is held to it too.
TEST(CommandLine, EveryOptionGivenTwiceIsAUsageError) {
  CLI::App app;
  std::size_t tried = 0;
  for (const splitcoding::Command& command : splitcoding::add_commands(app)) {
    std::string positionals;
    for (const CLI::Option* option : command.app->get_options()) {
      if (!option->get_positional()) continue;
      for (int i = 0; i < option->get_items_expected_min(); ++i) positionals += " 1";
    }
    for (const CLI::Option* option : command.app->get_options()) {
      if (option->get_positional() || option == command.app->get_help_ptr()) continue;
      const std::string name = option->get_name();
      // A value: the default, or any word for an option without one (such as --chain).
      const std::string value = option->get_default_str().empty() ? "x" : option->get_default_str();
      const std::string once = " " + name + (option->get_expected_max() == 0 ? "" : " " + value);
      const std::string arguments = command.app->get_name() + once + once + positionals;
      const ProgramRun run = run_program(arguments);
      EXPECT_EQ(run.status, 2) << arguments;
      EXPECT_EQ(run.err, "splitcoding: " + name + " may be given only once (see 'splitcoding " +
                             command.app->get_name() + " --help')\n")
          << arguments;
      ++tried;
    }
  }
  EXPECT_GE(tried, 12u);  // --format of every command, stats's flags, tcam's flow options...
}

// After "--" every argument is positional, wherever "--" stands: files after files.
TEST(CommandLine, EveryArgumentAfterTheMarkIsAFile) {
  const std::string rules = std::string(SPLITCODING_TEST_DATA) + "/small-rules.txt";
  const std::string json = run_program("rules --format json " + rules + " " + rules).out;
  const std::string text = run_program("rules " + rules + " " + rules).out;
  ASSERT_EQ(json.find("\n  {\"file\""), 1u);  // the first of two objects
  const struct {
    std::string arguments;
    const std::string& out;
  } cases[] = {
      {"rules --format json " + rules + " -- " + rules, json},
      {"rules -- " + rules + " " + rules, text},
      {"rules " + rules + " --format json -- " + rules, json},
      {"rules --format json -- " + rules + " " + rules, json},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_program(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
  const struct {
    std::string arguments, message;
  } refused[] = {
      {"rules " + rules + " -- --format", "splitcoding: --format: No such file or directory\n"},
      {"rules --lookup per-rule " + rules + " -- -x",
       "splitcoding: -x: No such file or directory\n"},
      {"tcam " + rules + " -- " + rules,
       "splitcoding: unexpected argument: " + rules + " (see 'splitcoding tcam --help')\n"},
  };
  for (const auto& c : refused) {
    const ProgramRun run = run_program(c.arguments);
    EXPECT_EQ(run.err, c.message) << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
  }
  EXPECT_EQ(run_program("tcam " + rules).out, run_program("tcam -- " + rules).out);
  EXPECT_EQ(run_program("encode 8 -- 1 3").out, run_program("encode 8 1 3").out);
}

TEST(CommandLine, VersionTakesNothingElse) {
  for (const char* arguments :
       {"--version stats", "--version --bogus", "--version --version", "--version encode 8 1 2",
        "stats --version", "-h --version", "--help --version", "encode --version 8 1 2"}) {
    expect_usage_error(arguments);
    EXPECT_EQ(run_program(arguments).err,
              "splitcoding: --version takes nothing else: run 'splitcoding --version' alone (see "
              "'splitcoding --help')\n")
        << arguments;
  }
  const ProgramRun alone = run_program("--version");
  EXPECT_EQ(alone.status, 0);
  EXPECT_TRUE(alone.out.starts_with("splitcoding ")) << alone.out;
}

// The help of every command that covers every scheme names each with its description from the
// scheme table; tcam offers exactly the schemes the table gives a rule-level image.
TEST(CommandLine, HelpListsTheSchemesOfTheTable) {
  for (const char* command : {"stats", "rules", "encode"}) {
    const ProgramRun run = run_program(std::string(command) + " --help");
    ASSERT_EQ(run.status, 0) << command;
    // CLI11 wraps long descriptions, so compare with the line breaks as blanks.
    std::string help = run.out;
    std::replace(help.begin(), help.end(), '\n', ' ');
    for (const splitcoding::SchemeInfo& scheme : splitcoding::kSchemes) {
      const std::string named = std::string(scheme.name) + ", " + std::string(scheme.description);
      EXPECT_NE(help.find(named), std::string::npos) << command << ": " << named << "\n" << run.out;
    }
  }
  std::string tcam_help = run_program("tcam --help").out;
  std::replace(tcam_help.begin(), tcam_help.end(), '\n', ' ');
  std::string with_image;
  for (const splitcoding::SchemeInfo& scheme : splitcoding::kSchemes) {
    const std::string named = std::string(scheme.name) + ", " + std::string(scheme.description);
    EXPECT_EQ(tcam_help.find(named) != std::string::npos,
              scheme.rule_image != splitcoding::RuleImage::none)
        << named << "\n"
        << tcam_help;
    const std::string arguments = "tcam --scheme " + std::string(scheme.name) + " -";
    const ProgramRun run = run_program(arguments, "@1.2.3.4/32 5.6.7.8/32 1 : 2 3 : 4 0x06/0xFF\n");
    if (scheme.rule_image == splitcoding::RuleImage::none) {
      EXPECT_EQ(run.status, 2) << arguments;
      EXPECT_TRUE(run.err.starts_with("splitcoding: --scheme '" + std::string(scheme.name) +
                                      "' has no rule-level table image: expected "))
          << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
      with_image += with_image.empty() ? "" : " ";
      with_image += scheme.name;
    }
  }
  EXPECT_FALSE(with_image.empty());
}

}  // namespace
