// The names of the choices RuleOptions holds, as the command line and Python take them, and the
// check every entry point makes of a RuleOptions.
#pragma once

#include <array>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <string_view>

namespace splitcoding {

// Every lookup model, order and input format, in the order the help texts list them.
inline constexpr std::array kLookups{Lookup::single, Lookup::per_rule};
inline constexpr std::array kOrders{Order::compiled, Order::file};
inline constexpr std::array kInputFormats{InputFormat::classbench, InputFormat::nft};
// The verdicts of rules read, in the order the figures give them.
inline constexpr std::array kVerdicts{Verdict::accept, Verdict::drop, Verdict::reject,
                                      Verdict::return_, Verdict::continue_};

// The largest number of range checkers.
inline constexpr int kMaxRangeCheckers = 64;

// The value of that name, if there is one.
std::optional<Lookup> find_lookup(std::string_view name);
std::optional<Order> find_order(std::string_view name);
std::optional<InputFormat> find_input_format(std::string_view name);

// Options of the given lookup and order, the others at their defaults.
inline RuleOptions lookup_options(Lookup lookup, Order order = Order::compiled) {
  RuleOptions options;
  options.lookup = lookup;
  options.order = order;
  return options;
}

// Throws std::invalid_argument for a value outside its enum, a number of range checkers outside 0
// to kMaxRangeCheckers, or a chain or skip_unsupported with an input other than nft.
void check_rule_options(const RuleOptions& options);

}  // namespace splitcoding
