// The commands. Each adds its subcommand, with its options, to the application and returns what
// runs it once the command line has been parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>
#include <vector>

namespace splitcoding {

struct Command {
  CLI::App* app;
  std::function<void(std::ostream& out)> run;
};

Command add_sweep_command(CLI::App& app);
Command add_stats_command(CLI::App& app);
Command add_encode_command(CLI::App& app);
Command add_rules_command(CLI::App& app);
Command add_tcam_command(CLI::App& app);
Command add_check_command(CLI::App& app);

// Every command, in the order the help lists them.
std::vector<Command> add_commands(CLI::App& app);

}  // namespace splitcoding
