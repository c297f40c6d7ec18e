/*
 * Runs the binary through the shell with its three standard streams redirected to files, then
 * reads the output files back into a ProgramRun. The files live in a temporary directory named
 * after the process id, which every call creates and removes, so calls within one process must not
 * overlap.
 */
#include "run_program.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ProgramRun run_program(const std::string& arguments, const std::string& input) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("splitcoding-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in", out = dir / "out", err = dir / "err";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  const auto quoted = [](const std::string& path) { return "'" + path + "'"; };
  const std::string command = quoted(SPLITCODING_BINARY) + " " + arguments + " <" +
                              quoted(in.string()) + " >" + quoted(out.string()) + " 2>" +
                              quoted(err.string());
  const int raw = std::system(command.c_str());
  // The files have to be read before the directory is removed.
  ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  std::filesystem::remove_all(dir);
  return run;
}

void expect_usage_error(const std::string& arguments) {
  const ProgramRun run = run_program(arguments);
  EXPECT_EQ(run.status, 2) << arguments;
  EXPECT_EQ(run.out, "") << arguments;
  EXPECT_TRUE(run.err.starts_with("splitcoding: ")) << arguments << ": " << run.err;
  // The first newline being the last character means exactly one line.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << arguments << ": " << run.err;
}

}  // namespace testing_support
