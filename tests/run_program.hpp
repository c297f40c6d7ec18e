// Runs the built splitcoding binary and captures what it writes, for end-to-end tests.
#pragma once

#include <string>

namespace testing_support {

struct ProgramRun {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the binary with `arguments` (a shell word list, as typed) and `input` on standard input.
ProgramRun run_program(const std::string& arguments, const std::string& input = "");

// Expects a usage error: status 2, nothing on stdout, one line on stderr starting "splitcoding: ".
void expect_usage_error(const std::string& arguments);

}  // namespace testing_support
