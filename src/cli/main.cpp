// Dispatch: the commands, and the exit statuses.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"

namespace {

using namespace splitcoding;

constexpr int kInputError = 1;
constexpr int kUsageError = 2;

// Arguments as CLI11 takes them (in reverse order), with "sweep" put in front when options come
// without a command.
std::vector<std::string> with_command(int argc, char** argv, const std::vector<Command>& commands) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool is_help = !args.empty() && (args[0] == "-h" || args[0] == "--help");
  if (args.empty() || (args[0].starts_with('-') && !is_help)) {
    args.insert(args.begin(), "sweep");
  } else if (!is_help && std::none_of(commands.begin(), commands.end(), [&](const Command& c) {
               return c.app->get_name() == args[0];
             })) {
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i > 0) names += i + 1 == commands.size() ? " and " : ", ";
      names += commands[i].app->get_name();
    }
    throw UsageError("unknown command '" + args[0] + "': the commands are " + names);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

int run(int argc, char** argv) {
  CLI::App app(
      "Measures what split coding costs when ranges of keys are stored in a ternary "
      "match table (TCAM).",
      "splitcoding");
  app.require_subcommand(0, 1);
  app.footer(
      "\nWith no command, splitcoding runs the sweep: 'splitcoding [OPTIONS]' is 'splitcoding "
      "sweep [OPTIONS]'.\nExit status: 0 on success (the sweep always succeeds), 1 for unreadable "
      "or malformed input data, 2 for a usage error.");
  const std::vector<Command> commands = {add_sweep_command(app), add_stats_command(app),
                                         add_encode_command(app), add_rules_command(app),
                                         add_tcam_command(app)};

  std::string help_hint = "splitcoding --help";
  try {
    std::vector<std::string> args = with_command(argc, argv, commands);
    if (!args.back().starts_with('-')) help_hint = "splitcoding " + args.back() + " --help";
    try {
      app.parse(args);
    } catch (const CLI::CallForHelp& help) {
      return app.exit(help);
    } catch (const CLI::ParseError& error) {
      throw UsageError(error.what());
    }
    for (const Command& command : commands) {
      if (command.app->parsed()) command.run(std::cout);
    }
  } catch (const UsageError& error) {
    std::cerr << "splitcoding: " << error.what() << " (see '" << help_hint << "')\n";
    return kUsageError;
  } catch (const InputError& error) {
    std::cerr << "splitcoding: " << error.what() << '\n';
    return kInputError;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
