/*
 * Looks up option values by name and rejects settings that cannot go together. The checks are
 * layered: the one for an image runs the rules that need no scheme first, then those that depend
 * on it. Each throws at the first broken rule, so a caller learns of one at a time.
 */
#include "ruleset/rule_options.hpp"

#include <string>

#include "ruleset/rule_forms.hpp"

namespace splitcoding {

std::optional<Lookup> find_lookup(std::string_view name) {
  return value_named(kLookupNames, name);
}

std::optional<Order> find_order(std::string_view name) {
  return value_named(kOrderNames, name);
}

std::optional<InputFormat> find_input_format(std::string_view name) {
  return value_named(kInputFormatNames, name);
}

void check_rule_options(const RuleOptions& options) {
  // The returned names are dropped; these calls are here because they throw for a value outside
  // its enum, before the comparisons below rely on it.
  lookup_name(options.lookup);
  order_name(options.order);
  input_format_name(options.input);
  if (options.lookup == Lookup::per_rule && options.order != Order::compiled) {
    throw RuleOptionError(OptionRule::order_needs_single_lookup,
                          "an order goes with the single lookup only: a per-rule image keeps "
                          "the file's order");
  }
  if (options.input != InputFormat::nft && (!options.chain.empty() || options.skip_unsupported)) {
    throw RuleOptionError(OptionRule::nft_only_reading,
                          "a chain and skipping unsupported rules go with nft input only");
  }
  // Both bounds are inclusive: 0 and 64 pass, -1 and 65 throw.
  if (options.range_checkers < 0 || options.range_checkers > kMaxRangeCheckers) {
    throw RuleOptionError(
        OptionRule::range_checker_count,
        "the number of range checkers must be 0 to " + std::to_string(kMaxRangeCheckers));
  }
  if (options.threads < 0 || options.threads > kMaxThreads) {
    throw RuleOptionError(
        OptionRule::thread_count,
        "the number of threads must be 0 (the machine's cores) to " + std::to_string(kMaxThreads));
  }
}

void check_checker_scheme(Scheme scheme, const RuleOptions& options) {
  // Taken before the test so that a scheme outside the enum throws even with no range checkers.
  // The count's own range is left to check_rule_options.
  const std::string_view name = scheme_name(scheme);
  if (options.range_checkers > 0 && scheme != Scheme::prefix) {
    throw RuleOptionError(
        OptionRule::checkers_need_prefix,
        "range checkers go with the prefix scheme only, not " + std::string(name));
  }
}

void check_image_options(Scheme scheme, const RuleOptions& options) {
  check_rule_options(options);
  if (!has_rule_level_image(scheme)) {
    throw RuleOptionError(
        OptionRule::rule_level_scheme,
        "the " + std::string(scheme_name(scheme)) + " scheme has no rule-level table image");
  }
  check_checker_scheme(scheme, options);
}

}  // namespace splitcoding
