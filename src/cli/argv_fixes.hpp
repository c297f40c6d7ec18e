// The command line as the README promises it, where CLI11 (2.1, as Debian installs it) reads it
// otherwise: with no command the sweep runs; an unknown command or option is named; --version
// stands alone; a flag takes no value; every argument after "--" is positional; "--name=" is an
// empty value; an option or flag given twice is refused; and CLI11's messages are said in prose.
// Each rewrites or re-checks the arguments around CLI11's parse because no setting of the library
// does the same: disable_flag_override() still takes "--flag=true" and says no value in its
// message; add_flag sets a flag's multi_option_policy to TakeLast, and Throw set after it would
// refuse a repeated flag inside the parse, ahead of a missing argument that is named first now;
// positionals_at_end() still ends a command at "--" once its positional arguments are filled; and
// allow_extras() would let unknown options pass unnamed.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace splitcoding {

// The arguments after the program's name as CLI11 takes them (in reverse order), with "sweep" put
// in front when options come without a command. Throws UsageError for --version with anything
// else, and for a command that is not one of `commands`.
std::vector<std::string> with_command(int argc, char** argv, const std::vector<Command>& commands);

// Parses `args` (as with_command gives them) into `app`, whose subcommands are `commands`. Returns
// the exit status of the help or version it printed on std::cout, or nothing when the command is
// ready to run. Throws UsageError for a command line the README does not accept.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<Command>& commands,
                                      std::vector<std::string> args);

}  // namespace splitcoding
