// The names of the rule-set half's enums, one table (value, name) each, as the command line, the
// Python package and the JSON figures give them; the public header's lookup_name(),
// order_name(), input_format_name(), verdict_name() and port_field_name() read them.
#pragma once

#include <array>
#include <cstddef>
#include <splitcoding/splitcoding.hpp>

#include "range/names.hpp"

namespace splitcoding {

// In the order the help texts list them.
inline constexpr std::array<NameRow<Lookup>, 2> kLookupNames{{
    {Lookup::single, "single"},
    {Lookup::per_rule, "per-rule"},
}};
inline constexpr std::array<NameRow<Order>, 2> kOrderNames{{
    {Order::compiled, "compiled"},
    {Order::file, "file"},
}};
inline constexpr std::array<NameRow<InputFormat>, 2> kInputFormatNames{{
    {InputFormat::classbench, "classbench"},
    {InputFormat::nft, "nft"},
}};
// Verdict::none (an entry of no nftables rule) first, then the verdicts of rules read in the order
// the figures give them; the names are nftables' own statements.
inline constexpr std::array<NameRow<Verdict>, kVerdictCount> kVerdictNames{{
    {Verdict::none, ""},
    {Verdict::accept, "accept"},
    {Verdict::drop, "drop"},
    {Verdict::reject, "reject"},
    {Verdict::return_, "return"},
    {Verdict::continue_, "continue"},
}};
inline constexpr std::array<NameRow<PortField>, 2> kPortFieldNames{{
    {PortField::source_port, "source_port"},
    {PortField::destination_port, "destination_port"},
}};

static_assert(rows_distinct(kLookupNames) && rows_distinct(kOrderNames) &&
                  rows_distinct(kInputFormatNames) && rows_distinct(kVerdictNames) &&
                  rows_distinct(kPortFieldNames),
              "each enum's rows need values and names of their own");
static_assert(kVerdictNames[0].value == Verdict::none, "the verdicts of rules read follow none");

// Every lookup model, order and input format, in the order of their tables.
inline constexpr std::array kLookups = values_of(kLookupNames);
inline constexpr std::array kOrders = values_of(kOrderNames);
inline constexpr std::array kInputFormats = values_of(kInputFormatNames);

// The verdicts of rules read (every verdict but none), in the order the figures give them.
inline constexpr std::array<Verdict, kVerdictCount - 1> kVerdicts = [] {
  std::array<Verdict, kVerdictCount - 1> verdicts{};
  for (std::size_t i = 1; i < kVerdictNames.size(); ++i) verdicts[i - 1] = kVerdictNames[i].value;
  return verdicts;
}();

}  // namespace splitcoding
