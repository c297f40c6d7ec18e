// The rules a RuleOptions must keep, checked once, here, for every entry point (the library's
// functions, the command line, the Python package); and the names of the choices it holds
// (ruleset/names.hpp).
//
// A broken rule throws RuleOptionError, which says which rule it was, so that each front end can
// word it in its own terms (the command line as flags, Python as keywords) and the library's own
// callers get its what().
#pragma once

#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ruleset/names.hpp"

namespace splitcoding {

// The largest number of range checkers.
inline constexpr int kMaxRangeCheckers = 64;
// The largest number of threads (0 is the machine's cores): past it a count is a mistake, not a
// machine.
inline constexpr int kMaxThreads = 1024;

// The rules of RuleOptions, and of the scheme of an image made with them.
enum class OptionRule {
  order_needs_single_lookup,  // an order other than compiled goes with Lookup::single only
  nft_only_reading,           // a chain or skip_unsupported goes with InputFormat::nft only
  range_checker_count,        // range_checkers is 0 to kMaxRangeCheckers
  rule_level_scheme,          // an image's scheme has a rule-level image
  checkers_need_prefix,       // range checkers go with Scheme::prefix only
  thread_count,               // threads is 0 to kMaxThreads
};

class RuleOptionError : public std::invalid_argument {
 public:
  RuleOptionError(OptionRule rule, const std::string& what)
      : std::invalid_argument(what), rule_(rule) {}

  OptionRule rule() const noexcept { return rule_; }

 private:
  OptionRule rule_;
};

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

// Throws std::invalid_argument for a value outside its enum, and RuleOptionError for an order
// other than compiled with a per-rule lookup, a chain or skip_unsupported with an input other
// than nft, a number of range checkers outside 0 to kMaxRangeCheckers, or a number of threads
// outside 0 to kMaxThreads (in that order).
void check_rule_options(const RuleOptions& options);

// Throws RuleOptionError for range checkers with a scheme other than prefix (a scheme outside the
// enum: std::invalid_argument).
void check_checker_scheme(Scheme scheme, const RuleOptions& options);

// The check of an image's scheme and options, which every image made rule by rule (TableImage)
// makes: check_rule_options, then RuleOptionError for a scheme without a rule-level image, then
// check_checker_scheme.
void check_image_options(Scheme scheme, const RuleOptions& options);

}  // namespace splitcoding
