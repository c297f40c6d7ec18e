/*
 * Runs shell command lines on behalf of the tests and hands back their exit status and output.
 * Each runner builds a command string and passes it with a scratch directory to run_command, which
 * captures both streams in files there, reads them back and deletes the directory. That directory
 * is named after the process id, so runs within one process must follow one another, not overlap.
 */
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

namespace {

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

std::filesystem::path scratch_dir() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("splitcoding-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

ProgramRun run_command(const std::string& command, const std::filesystem::path& dir) {
  const auto out = dir / "out", err = dir / "err";
  // The braces make the captures cover the whole command line, while a redirection inside it,
  // applied later, still wins for its own program.
  const std::string full =
      "{ " + command + " ; } >" + quoted(out.string()) + " 2>" + quoted(err.string());
  const int raw = std::system(full.c_str());
  ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

ProgramRun run_program(const std::string& arguments, const std::string& input) {
  const auto dir = scratch_dir();
  const auto in = dir / "in";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  return run_command(quoted(SPLITCODING_BINARY) + " " + arguments + " <" + quoted(in.string()),
                     dir);
}

ProgramRun run_redirected(const std::string& arguments, const std::string& stdin_redirect,
                          const std::string& stdout_redirect) {
  return run_command(
      quoted(SPLITCODING_BINARY) + " " + arguments + " " + stdin_redirect + " " + stdout_redirect,
      scratch_dir());
}

ProgramRun run_shell(const std::string& command_line) {
  std::string command = command_line;
  const std::string binary = quoted(SPLITCODING_BINARY);
  for (std::size_t at; (at = command.find("BINARY")) != std::string::npos;) {
    command.replace(at, 6, binary);
  }
  return run_command(command, scratch_dir());
}

void expect_usage_error(const std::string& arguments) {
  const ProgramRun run = run_program(arguments);
  EXPECT_EQ(run.status, 2) << arguments;
  EXPECT_EQ(run.out, "") << arguments;
  EXPECT_TRUE(run.err.starts_with("splitcoding: ")) << arguments << ": " << run.err;
  // The first newline must also be the last character. Empty text would pass here, since 0 - 1
  // wraps to npos, but it fails the prefix check above.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << arguments << ": " << run.err;
}

}  // namespace testing_support
