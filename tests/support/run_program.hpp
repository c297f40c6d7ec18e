// Runs the built splitcoding binary and captures what it writes, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

struct ProgramRun {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the binary with `arguments` (a shell word list, as typed) and `input` on standard input.
ProgramRun run_program(const std::string& arguments, const std::string& input = "");

// The same with other redirections of the binary's standard input and output, as typed (such as
// ">/dev/full" or "<&-"); `out` is then empty unless they leave standard output alone.
ProgramRun run_redirected(const std::string& arguments, const std::string& stdin_redirect,
                          const std::string& stdout_redirect);

// Runs a shell command line in which BINARY stands for the quoted path of the binary; standard
// error is captured as `err` and `out` is what the command line writes.
ProgramRun run_shell(const std::string& command_line);

// The whole of a file, as bytes; empty if it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Expects a usage error: status 2, nothing on stdout, one line on stderr starting "splitcoding: ".
void expect_usage_error(const std::string& arguments);

}  // namespace testing_support
