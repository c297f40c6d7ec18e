// Output that cannot be written, input that cannot be read, and what the messages then say.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>

#include "options.hpp"
#include "output.hpp"
#include "status.hpp"
#include "support/run_program.hpp"

namespace {

using testing_support::ProgramRun;
using testing_support::run_program;
using testing_support::run_redirected;
using testing_support::run_shell;

// Left unquoted, because messages print the path as it is. kRules adds single quotes for the
// shell, so a data path that itself held a single quote would break the commands. It is built from
// kData and must stay below it: variables in one file are initialized in order of definition.
const std::string kData = SPLITCODING_TEST_DATA;
const std::string kRules = "'" + kData + "/small-rules.txt'";

// Every command, the default run included, with its output lost: status 1 and one line.
TEST(WriteErrors, EveryCommandExits1WhenItsOutputIsLost) {
  const std::string commands[] = {"",  // the default run stops at its first line
                                  "--widths 1-3 --format json",
                                  "stats --widths 1-64 --histogram",
                                  "encode 16 1 65534",
                                  "rules " + kRules,
                                  "tcam " + kRules,
                                  "tcam --format json " + kRules,
                                  "--help"};
  // Two ways to lose output: /dev/full opens normally and fails the write for want of space, while
  // ">&-" starts the program with its standard output closed. The reason is the system's text for
  // each error.
  const struct {
    const char* redirect;
    const char* reason;
  } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  for (const std::string& command : commands) {
    for (const auto& output : outputs) {
      // Standard input comes from /dev/null, so no command can wait for a terminal.
      const ProgramRun run = run_redirected(command, "</dev/null", output.redirect);
      EXPECT_EQ(run.status, 1) << command << " " << output.redirect;
      // The whole of standard error is compared, so a second report of the same failure, for
      // instance from a later flush, would fail the test.
      EXPECT_EQ(run.err, std::string("splitcoding: write error: ") + output.reason + "\n")
          << command << " " << output.redirect;
    }
  }
}

// With SIGPIPE ignored the sweep stops as soon as its reader has gone; with SIGPIPE as usual it
// dies of it quietly.
TEST(WriteErrors, ABrokenPipeStopsTheSweep) {
  // An ignored signal stays ignored in the programs a shell starts, so the write returns "Broken
  // pipe" instead of killing the process. The status is echoed to standard error because standard
  // output is the pipe whose reader has gone.
  const ProgramRun ignored =
      run_shell("trap '' PIPE; { BINARY; echo \"status $?\" >&2; } | head -c 1 >/dev/null");
  // The message and the status are searched for as one string, which also shows that nothing was
  // printed between them.
  EXPECT_NE(ignored.err.find("splitcoding: write error: Broken pipe\nstatus 1\n"),
            std::string::npos)
      << ignored.err;
  // Here the signal keeps its default action, so the process ends before it could report a write
  // error, and standard error must stay empty.
  const ProgramRun usual = run_shell("BINARY | head -n 1");
  EXPECT_EQ(usual.err, "");
  EXPECT_TRUE(usual.out.starts_with("w = 1, average range expansion ratio is 1.000000"));
}

// Opening a directory for reading succeeds and only the read fails, so "</" exercises the read
// path, and "<&-" does it with a closed descriptor. Both are reported under the name "-", in the
// form used for the named path "/".
TEST(ReadErrors, StandardInputIsReportedLikeANamedFile) {
  const struct {
    const char* arguments;
    const char* stdin_redirect;
    const char* message;
  } cases[] = {
      {"rules -", "<&-", "splitcoding: -: Bad file descriptor\n"},
      {"rules -", "</", "splitcoding: -: Is a directory\n"},
      {"tcam -", "<&-", "splitcoding: -: Bad file descriptor\n"},
      {"tcam -", "</", "splitcoding: -: Is a directory\n"},
      {"rules /", "</dev/null", "splitcoding: /: Is a directory\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_redirected(c.arguments, c.stdin_redirect, "");
    EXPECT_EQ(run.status, 1) << c.arguments << " " << c.stdin_redirect;
    // A failed read must leave no partial report on standard output.
    EXPECT_EQ(run.out, "") << c.arguments << " " << c.stdin_redirect;
    EXPECT_EQ(run.err, c.message) << c.arguments << " " << c.stdin_redirect;
  }
}

// One well-formed rule of 50 bytes, without a line end, so that each test can add its own ending
// or extra field.
const std::string kRule = "@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF";

// A line may hold 4096 bytes before its line end, and no more; an endless one is read in bounded
// memory.
TEST(ReadErrors, LinesLongerThan4096BytesAreMalformed) {
  // Pads the rule with 4096 - 50 = 4046 blanks to exactly the limit. This relies on trailing
  // blanks being accepted after the last field.
  const std::string longest = kRule + std::string(4096 - kRule.size(), ' ');
  // The second copy has no newline, so the limit is tried both at a line end and at the end of the
  // input.
  EXPECT_EQ(run_program("rules -", longest + "\n" + longest).status, 0);
  const std::string message = "splitcoding: -:2: line longer than 4096 bytes\n";
  for (const std::string& text : {kRule + "\n" + longest + " \n", kRule + "\n" + longest + " "}) {
    const ProgramRun run = run_program("rules -", text);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }
  // /dev/zero supplies neither a newline nor an end, so the run finishes only if reading stops
  // once the limit is passed.
  const ProgramRun zeros = run_program("rules /dev/zero");  // ends: a line is never held whole
  EXPECT_EQ(zeros.status, 1);
  EXPECT_EQ(zeros.err, "splitcoding: /dev/zero:1: line longer than 4096 bytes\n");
}

// The limit counts the bytes before the line end, CRLF or LF, the same for both commands that read
// rule files.
TEST(ReadErrors, LineLengthsAtTheLimitForEveryRuleCommand) {
  // The length must be at least that of kRule: the subtraction is unsigned and would wrap round to
  // a huge count for anything shorter.
  const auto line = [](std::size_t length) {
    return kRule + std::string(length - kRule.size(), ' ');
  };
  // The total size does not decide the result. 4096 bytes with CRLF and 4097 bytes with LF both
  // come to 4098, yet the first is accepted and the second refused, since the carriage return of a
  // CRLF belongs to the line end.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {line(4096) + "\n", true}, {line(4096) + "\r\n", true}, {line(4095) + "\r\n", true},
      {line(4096), true},        {line(4097) + "\n", false},  {line(4097), false},
  };
  for (const char* command : {"rules -", "tcam -"}) {
    for (const auto& c : cases) {
      const ProgramRun run = run_program(command, c.text);
      // The size shown includes the line end, so it can be one or two more than the length the
      // limit applies to.
      const std::string where =
          std::string(command) + ", " + std::to_string(c.text.size()) + " bytes";
      EXPECT_EQ(run.status, c.accepted ? 0 : 1) << where;
      EXPECT_EQ(run.err, c.accepted ? "" : "splitcoding: -:1: line longer than 4096 bytes\n")
          << where;
    }
  }
}

// Each message names what is really wrong.
TEST(Messages, NameTheRealCause) {
  // An empty message marks input that must be accepted; the loop below then checks the status
  // alone.
  const struct {
    std::string input, message;
  } cases[] = {
      {kRule + "\r" + kRule + "\r",
       "-:1: line ends in a carriage return not followed by a newline"},
      {std::string(5000, 'x'), "-:1: line longer than 4096 bytes"},
      {[] {
         std::string many;  // longer than a line may be, but with carriage returns in it
         // Each round adds 51 bytes, 5100 in all, which is past 4096. The first carriage return is
         // already at byte 51, so that is the cause to name, not the length.
         for (int i = 0; i < 100; ++i) many += kRule + "\r";
         return many;
       }(),
       "-:1: line ends in a carriage return not followed by a newline"},
      {kRule + "\r\n" + kRule + "\r\n", ""},  // CRLF line ends are fine
      {"\xef\xbb\xbf" + kRule + "\n",
       "-:1: starts with a UTF-8 byte order mark; save the file without one"},
      {"@1.2.3.4\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n",
       "-:1: source address: expected '/', found a tab"},
      {"@1.2.3.4 5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n",
       "-:1: source address: expected '/', found a blank"},
      {"@1.2.3.4\n", "-:1: source address: expected '/', found the end of the line"},
      {"@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x106/0xFF\n", "-:1: protocol above 0xff"},
      {"@1.2.3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0x1FF\n",
       "-:1: protocol mask above 0xff"},
      {kRule + "\t0x10000/0xFFFF\n", "-:1: flags above 0xffff"},
      {kRule + "\t0x1000/0x10000\n", "-:1: flags mask above 0xffff"},
      {kRule + "\t\x1b[31m\xff\n", "-:1: flags: expected a 0x hex number, found '\\x1b[31m\\xff'"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_program("rules -", c.input);
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1) << c.message;
    // Standard error is compared whole: one fault, one line, even for input that holds many bad
    // line ends.
    EXPECT_EQ(run.err, "splitcoding: " + c.message + "\n");
  }
}

TEST(Messages, FileNamesStayOneLineAndJsonStaysUtf8) {
  // The doubled backslashes reach the shell as single ones, and printf turns the octal escapes
  // into bytes: \033 is 0x1b, \377 is 0xff, and \303\251 is the UTF-8 form of one accented letter.
  // That letter must appear unchanged in the message, while the newline and the other two bytes
  // are shown as hex.
  const ProgramRun missing =
      run_shell("BINARY rules \"$(printf '/nonexistent/a\\nb\\033\\377\\303\\251')\"");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "splitcoding: /nonexistent/a\\x0ab\\x1b\\xff\xc3\xa9: No such file or directory\n");

  // Copies the rules to a file whose name holds a tab and the byte 0xff, reads it once as text and
  // once as JSON, then removes the temporary directory. The JSON line wanted is the second,
  // because the first holds just the opening bracket.
  const ProgramRun text = run_shell("f=$(mktemp -d)/$(printf 'r\\tx\\377'); cp '" + kData +
                                    "/small-rules.txt' \"$f\"; BINARY rules \"$f\" | head -n 1; "
                                    "BINARY rules --format json \"$f\" | head -n 2 | tail -n 1; "
                                    "rm -r \"$(dirname \"$f\")\"");
  // Only the end of the name is searched for, since mktemp picks the directory. Text shows the
  // stray byte as \xff, but JSON has to be valid UTF-8, so there it becomes the replacement
  // character U+FFFD.
  EXPECT_NE(text.out.find("r\\x09x\\xff: 4 rules\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("r\\u0009x\xef\xbf\xbd\", \"rules\": 4,"), std::string::npos) << text.out;
  // The noun follows the count: "1 rule" here, "4 rules" above.
  const ProgramRun one = run_program("rules -", kRule + "\n");
  EXPECT_TRUE(one.out.starts_with("-: 1 rule\n")) << one.out;
}

// Both functions keep valid UTF-8 and differ on the rest. printable writes a bad byte as \xNN,
// while json_string puts one U+FFFD for each bad byte, so the three-byte surrogate gives three of
// them. Quotes and backslashes are escaped for JSON only.
TEST(Printable, EscapesControlsAndBytesThatAreNotUtf8) {
  const struct {
    std::string text, printable, json;
  } cases[] = {
      {"plain.txt", "plain.txt", "\"plain.txt\""},
      {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f", "\"a\\u000ab\\u0009c\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xc3", "\\xff\\xc3", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // a stray byte, a cut sequence
      {"\xc0\xaf", "\\xc0\\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
      {"q\"b\\", "q\"b\\", "\"q\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitcoding::printable(c.text), c.printable);
    EXPECT_EQ(splitcoding::json_string(c.text), c.json);
  }
}

TEST(Arguments, ValuesThatAreNotValues) {
  // Covers empty values, a value given to a switch that takes none, and standard input named twice
  // in one command.
  for (const char* arguments :
       {"--widths ''", "stats --widths ''", "stats --histogram=3", "stats --histogram=yes",
        "stats --histogram=-1", "stats --histogram=true", "stats --extremal=", "rules - -",
        "tcam - -"}) {
    testing_support::expect_usage_error(arguments);
  }
  // This number is above 2^64 - 1 = 18446744073709551615, so it does not fit 64 bits. It must
  // still be reported as out of range, with the permitted widths, and not as something that is no
  // number.
  const ProgramRun overflow = run_program("stats --widths 99999999999999999999");
  EXPECT_EQ(overflow.status, 2);
  EXPECT_TRUE(overflow.err.starts_with(
      "splitcoding: --widths '99999999999999999999': out of range: widths must lie in 1-64"))
      << overflow.err;
}

// Whatever else stops a command ends in one line and status 1, not in terminate.
TEST(Status, UnexpectedExceptionsExit1WithOneLine) {
  // Exit status 2 is kept for UsageError, and only that one gets the hint to the help text. Other
  // exceptions give 1, and a command that returns normally gives 0 with nothing printed.
  const struct {
    std::function<void()> command;
    int status;
    const char* message;
  } cases[] = {
      {[] {}, 0, ""},
      {[] { throw std::bad_alloc(); }, 1, "splitcoding: std::bad_alloc\n"},
      {[] { throw splitcoding::WriteError("write error: No space left on device"); }, 1,
       "splitcoding: write error: No space left on device\n"},
      {[] { throw splitcoding::UsageError("bad\nvalue"); }, 2,
       "splitcoding: bad\\x0avalue (see 'splitcoding x --help')\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    // The newline inside the "bad\nvalue" message comes out as \x0a, which keeps the report on one
    // line whatever text an exception carries.
    EXPECT_EQ(splitcoding::run_reporting_errors(c.command, "splitcoding x --help", err), c.status);
    EXPECT_EQ(err.str(), c.message);
  }
}

}  // namespace

// Every reading of a rule file gives the same message for a NUL byte in a line (to its closing
// quote) and for a carriage return that ends the file, as for one in the middle of it.
TEST(Messages, TheSameInEveryReadingOfARuleFile) {
  const struct {
    std::string input, message;
  } cases[] = {
      {kRule + "\r", "-:1: line ends in a carriage return not followed by a newline"},
      {kRule + "\n\n" + kRule + "\r",
       "-:3: line ends in a carriage return not followed by a newline"},
      {kRule + "\r\n" + kRule + "\r",
       "-:2: line ends in a carriage return not followed by a newline"},
      {kRule + "\r\n" + std::string("\r"),
       "-:2: line ends in a carriage return not followed by a newline"},
      {"@1.2." + std::string(1, '\0') + "3.4/32\t5.6.7.8/32\t0 : 65535\t80 : 80\t0x06/0xFF\n",
       "-:1: source address: expected a number from 0 to 255, found '\\x003.4/32'"},
      {kRule + "\t0x0" + std::string(1, '\0') + "/0xFFFF\n",
       "-:1: flags: expected '/', found '\\x00/0xFFFF'"},
  };
  // The commands differ in lookup and output format, and the same input must give the same text
  // under each. A new way of reading rule files belongs in this list.
  for (const char* command : {"rules -", "rules --lookup per-rule -", "tcam -",
                              "tcam --lookup per-rule -", "tcam --format ovs -"}) {
    for (const auto& c : cases) {
      const ProgramRun run = run_program(command, c.input);
      EXPECT_EQ(run.status, 1) << command << ": " << c.message;
      EXPECT_EQ(run.err, "splitcoding: " + c.message + "\n") << command;
    }
  }
}
