// The work-arounds around CLI11 that hold the command line to the README (see argv_fixes.hpp).
#include "argv_fixes.hpp"

#include <algorithm>
#include <cctype>

#include "options.hpp"
#include "output.hpp"

namespace splitcoding {
namespace {

// The command that `args` (in CLI11's reverse order) names, or null for none.
const CLI::App* named_command(const std::vector<Command>& commands,
                              const std::vector<std::string>& args) {
  const auto named = std::find_if(commands.begin(), commands.end(), [&](const Command& c) {
    return c.app->get_name() == args.back();
  });
  return named == commands.end() ? nullptr : named->app;
}

// CLI11 lets a flag take a value (--histogram=3 sets it, =-1 clears it); here a flag is only ever
// named.
void reject_flag_values(const std::vector<Command>& commands,
                        const std::vector<std::string>& args) {
  const CLI::App* named = named_command(commands, args);
  if (named == nullptr) return;
  for (const std::string& arg : args) {
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) continue;
    const CLI::Option* option = named->get_option_no_throw(arg.substr(0, equals));
    if (option != nullptr && option->get_expected_max() == 0) {
      throw UsageError(arg.substr(0, equals) + " is a flag and takes no value, but was given '" +
                       arg.substr(equals + 1) + "'");
    }
  }
}

// CLI11 ends a command at "--" once its positional arguments have the fewest values they take,
// and so would refuse the B of "rules A -- B"; here every argument after "--" is positional,
// wherever "--" stands. So the positional arguments before it go behind it, after the options
// (each with its value), in their order. `args` is in CLI11's (reverse) order.
void positionals_behind_mark(const std::vector<Command>& commands, std::vector<std::string>& args) {
  const CLI::App* named = named_command(commands, args);
  const std::vector<std::string> given(args.rbegin(), args.rend());
  const auto mark = std::find(given.begin(), given.end(), "--");
  if (named == nullptr || mark == given.end()) return;
  std::vector<std::string> options, positionals;
  for (auto arg = given.begin() + 1; arg != mark; ++arg) {
    const bool option = arg->size() > 1 && arg->front() == '-' &&
                        !std::isdigit(static_cast<unsigned char>((*arg)[1]));
    if (!option) {
      positionals.push_back(*arg);
      continue;
    }
    options.push_back(*arg);
    const CLI::Option* known = named->get_option_no_throw(*arg);  // "--name=value" is not found
    if (known != nullptr && known->get_expected_max() > 0 && arg + 1 != mark) {
      options.push_back(*++arg);  // the option's value, whatever it looks like
    }
  }
  std::vector<std::string> reordered{given.front()};
  reordered.insert(reordered.end(), options.begin(), options.end());
  reordered.insert(reordered.end(), mark, mark + 1);
  reordered.insert(reordered.end(), positionals.begin(), positionals.end());
  reordered.insert(reordered.end(), mark + 1, given.end());
  args.assign(reordered.rbegin(), reordered.rend());
}

// The README's promise: an option or flag given twice is a usage error. CLI11 refuses an option
// with a value given twice (see parse_error) but counts a repeated flag; this holds every option of
// every command to it, whenever it was added.
void check_given_once(const CLI::App& app, const std::vector<Command>& commands) {
  std::vector<const CLI::App*> parsed{&app};
  for (const Command& command : commands) {
    if (command.app->parsed()) parsed.push_back(command.app);
  }
  for (const CLI::App* command : parsed) {
    for (const CLI::Option* option : command->get_options()) {
      if (!option->get_positional() && option->count() > 1) {
        throw UsageError(option->get_name() + " may be given only once");
      }
    }
  }
}

// CLI11 reads "--widths=" (an empty value) as "--widths" and takes the next argument for its
// value; here it is the empty value it says, which the command then refuses as it refuses
// --widths ''. `args` is in CLI11's (reverse) order, options after the last "--".
void keep_empty_values(std::vector<std::string>& args) {
  const auto options_begin = std::find(args.rbegin(), args.rend(), "--").base();
  for (auto arg = options_begin; arg != args.end(); ++arg) {
    if (arg->size() > 3 && arg->starts_with("--") && arg->find('=') == arg->size() - 1) {
      arg->pop_back();
      arg = args.insert(arg, "") + 1;
    }
  }
}

// The first option the named command does not have, if any: CLI11 would otherwise report a
// missing argument first, or only an argument that was not expected. A negative number is a
// value, and everything after "--" is positional.
std::optional<std::string> unknown_option(const CLI::App& app, const std::vector<Command>& commands,
                                          const std::vector<std::string>& args) {
  const CLI::App* named = named_command(commands, args);
  const CLI::App* command = named == nullptr ? &app : named;
  for (auto arg = args.rbegin(); arg != args.rend() && *arg != "--"; ++arg) {
    if (arg->size() < 2 || arg->front() != '-' ||
        std::isdigit(static_cast<unsigned char>((*arg)[1]))) {
      continue;
    }
    const std::string name = arg->substr(0, arg->find('='));
    if (command->get_option_no_throw(name) == nullptr && app.get_option_no_throw(name) == nullptr) {
      return name;
    }
  }
  return std::nullopt;
}

// The option that took the last argument (`args` reversed) as its value, when one did: "--chain
// t1.txt" at the end leaves the command's positional argument missing.
const CLI::Option* value_taker(const CLI::App& app, const std::vector<Command>& commands,
                               const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] == "--" || args[0].starts_with('-')) return nullptr;
  const std::string& name = args[1];
  if (!name.starts_with("--") || name.find('=') != std::string::npos) return nullptr;
  const CLI::App* named = named_command(commands, args);
  const CLI::Option* option = (named == nullptr ? &app : named)->get_option_no_throw(name);
  return option != nullptr && option->get_expected_min() > 0 ? option : nullptr;
}

// CLI11's messages, with an unknown option named, unexpected arguments in the order given, an
// option's missing or repeated value said in prose, and a missing positional argument said with
// the option that took the last argument as its value.
UsageError parse_error(const CLI::App& app, const std::vector<Command>& commands,
                       const std::vector<std::string>& args, const CLI::ParseError& error) {
  if (const std::optional<std::string> option = unknown_option(app, commands, args)) {
    return UsageError("unknown option '" + *option + "'");
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // A command with no positional argument left to fill ends at "--" and hands what follows to
    // the top level, so its extras are its own and then the top level's.
    const CLI::App* named = named_command(commands, args);
    std::vector<std::string> remaining = named == nullptr ? app.remaining() : named->remaining();
    if (named != nullptr) {
      const std::vector<std::string> handed_up = app.remaining();
      remaining.insert(remaining.end(), handed_up.begin(), handed_up.end());
    }
    std::string extras;
    std::size_t count = 0;
    for (const std::string& arg : remaining) {
      if (arg == "--") continue;
      extras += (count++ == 0 ? "" : " ") + arg;
    }
    if (count > 0) {
      return UsageError((count == 1 ? "unexpected argument: " : "unexpected arguments: ") + extras);
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    const std::string message = error.what();  // "FILE is required"
    const std::size_t end = message.find(" is required");
    const CLI::Option* taker = value_taker(app, commands, args);
    if (taker != nullptr && end != std::string::npos) {
      return UsageError(message + ": " + args[1] + " took '" + printable(args[0]) + "' as its " +
                        taker->get_type_name() + ", not as " + message.substr(0, end));
    }
  }
  // CLI11 words these "--format: 1 required FORMAT missing" and "--widths: At Most 1 required but
  // received 2".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string message = error.what();
    const std::string name = message.substr(0, message.find(':'));
    if (name.starts_with('-')) {
      const auto times = std::count_if(args.begin(), args.end(), [&](const std::string& arg) {
        return arg == name || arg.starts_with(name + "=");
      });
      return UsageError(times > 1 ? name + " may be given only once" : name + " needs a value");
    }
  }
  return UsageError(error.what());
}

}  // namespace

std::vector<std::string> with_command(int argc, char** argv, const std::vector<Command>& commands) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --version is the whole command line or a usage error, wherever it stands (after "--" it is
  // an argument, not the option).
  const auto options_end = std::find(args.begin(), args.end(), "--");
  if (args.size() > 1 && std::find(args.begin(), options_end, "--version") != options_end) {
    throw UsageError("--version takes nothing else: run 'splitcoding --version' alone");
  }
  const bool asks_for_help =
      !args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "--version");
  if (args.empty() || (args[0].starts_with('-') && !asks_for_help)) {
    args.insert(args.begin(), "sweep");
  } else if (!asks_for_help &&
             std::none_of(commands.begin(), commands.end(),
                          [&](const Command& c) { return c.app->get_name() == args[0]; })) {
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

std::optional<int> parse_command_line(CLI::App& app, const std::vector<Command>& commands,
                                      std::vector<std::string> args) {
  reject_flag_values(commands, args);
  positionals_behind_mark(commands, args);
  keep_empty_values(args);
  const std::vector<std::string> given = args;  // parse() consumes its argument
  try {
    app.parse(args);
  } catch (const CLI::Success& help_or_version) {
    return app.exit(help_or_version);
  } catch (const CLI::ParseError& error) {
    throw parse_error(app, commands, given, error);
  }
  check_given_once(app, commands);
  return std::nullopt;
}

}  // namespace splitcoding
