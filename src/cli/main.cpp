// Dispatch: the commands, and the exit statuses.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "argv_fixes.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "status.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace splitcoding;

int run(int argc, char** argv) {
  CLI::App app(
      "Measures what split coding costs when ranges of keys are stored in a ternary "
      "match table (TCAM).",
      "splitcoding");
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "splitcoding " SPLITCODING_VERSION);
  app.footer(
      "\nWith no command, splitcoding runs the sweep: 'splitcoding [OPTIONS]' is 'splitcoding "
      "sweep [OPTIONS]'.\nExit status: 0 on success, 1 for unreadable or malformed input data or "
      "output that could not be written, 2 for a usage error.");
  const std::vector<Command> commands = add_commands(app);

  std::string help_hint = "splitcoding --help";
  int status = kSuccess;
  const int failure = run_reporting_errors(
      [&] {
        const std::vector<std::string> args = with_command(argc, argv, commands);
        if (!args.back().starts_with('-')) help_hint = "splitcoding " + args.back() + " --help";
        if (const std::optional<int> shown = parse_command_line(app, commands, args)) {
          status = *shown;  // the help or the version
        } else {
          for (const Command& command : commands) {
            if (command.app->parsed()) command.run(std::cout);
          }
        }
        flush_checked(std::cout);
      },
      help_hint, std::cerr);
  return failure != kSuccess ? failure : status;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The compiler frees large blocks stage by stage (indexes, the image's blocks). glibc raises
  // its threshold for mapping a block of its own past every mapped block freed, after which such
  // blocks come from the heap, whose freed middle it keeps: about a tenth more at the peak on a
  // million rules. A fixed threshold gives them back.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  return run(argc, argv);
}
