/*
 * Registers the subcommands in the order written, since a braced list evaluates left to right.
 */
#include "commands.hpp"

namespace splitcoding {

std::vector<Command> add_commands(CLI::App& app) {
  return {add_sweep_command(app), add_stats_command(app), add_encode_command(app),
          add_rules_command(app), add_tcam_command(app),  add_check_command(app)};
}

}  // namespace splitcoding
