#include "ruleset/rule_options.hpp"

#include <stdexcept>
#include <string>

namespace splitcoding {
namespace {

template <typename Value, std::size_t N, typename Name>
std::optional<Value> find_named(const std::array<Value, N>& values, std::string_view wanted,
                                Name name) {
  for (const Value value : values) {
    if (name(value) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view lookup_name(Lookup lookup) {
  switch (lookup) {
    case Lookup::single:
      return "single";
    case Lookup::per_rule:
      return "per-rule";
  }
  throw std::invalid_argument("not a lookup model");
}

std::string_view order_name(Order order) {
  switch (order) {
    case Order::compiled:
      return "compiled";
    case Order::file:
      return "file";
  }
  throw std::invalid_argument("not an order");
}

std::string_view input_format_name(InputFormat input) {
  switch (input) {
    case InputFormat::classbench:
      return "classbench";
    case InputFormat::nft:
      return "nft";
  }
  throw std::invalid_argument("not an input format");
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::none:
      return "";
    case Verdict::accept:
      return "accept";
    case Verdict::drop:
      return "drop";
    case Verdict::reject:
      return "reject";
    case Verdict::return_:
      return "return";
    case Verdict::continue_:
      return "continue";
  }
  throw std::invalid_argument("not a verdict");
}

std::optional<Lookup> find_lookup(std::string_view name) {
  return find_named(kLookups, name, lookup_name);
}

std::optional<Order> find_order(std::string_view name) {
  return find_named(kOrders, name, order_name);
}

std::optional<InputFormat> find_input_format(std::string_view name) {
  return find_named(kInputFormats, name, input_format_name);
}

void check_rule_options(const RuleOptions& options) {
  lookup_name(options.lookup);
  order_name(options.order);
  input_format_name(options.input);
  if (options.input != InputFormat::nft && (!options.chain.empty() || options.skip_unsupported)) {
    throw std::invalid_argument("a chain and skipping unsupported rules go with nft input only");
  }
  if (options.range_checkers < 0 || options.range_checkers > kMaxRangeCheckers) {
    throw std::invalid_argument("the number of range checkers must be 0 to " +
                                std::to_string(kMaxRangeCheckers));
  }
}

}  // namespace splitcoding
