// The figures the commands print as JSON objects, each with its key, in the order the JSON gives
// them. The command line's JSON and the Python module's dicts are both built by visiting these,
// so they carry the same keys, and a scheme added to the table appears in both.
//
// A visitor is called as visit(key, value) with one of these values:
//   std::int32_t, std::uint64_t, const BigInt&  a count
//   const Decimal&                              an exact decimal (a number in JSON)
//   const Hex&                                  a key, value or mask (a "0x..." string in JSON)
//   const Text&                                 a string
//   const TextList&                             a list of strings
//   const Histogram&                            ranges per cost (in JSON {"COST": RANGES, ...},
//                                               costs without ranges left out)
// and as visit.object(key, fill) for a nested object, where fill(inner) visits its figures, and
// as visit.object_list(key, items, fill) for a list of objects, where fill(inner, item) visits
// the figures of one.
#pragma once

#include <array>
#include <cstdint>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "range/entry.hpp"
#include "range/names.hpp"
#include "range/schemes.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {

struct Decimal {
  std::string digits;  // e.g. "11.499680"
};

struct Hex {
  std::uint64_t value;
};

struct Text {
  std::string_view text;
};

struct TextList {
  const std::vector<std::string>& items;  // a list of strings
};

inline constexpr std::array<NameRow<Action>, 2> kActionNames{
    {{Action::in, "in"}, {Action::out, "out"}}};
std::string_view action_name(Action action);  // "in" or "out"

// What `stats` prints for one key width.
struct WidthFigures {
  std::int32_t width;
  BigInt ranges;
  std::array<Histogram, kSchemeCount> histograms;  // indexed by Scheme
  std::array<BigInt, kSchemeCount> entries;
};

// The histograms of every scheme over the ranges `set` of `width`-bit keys. Throws
// std::invalid_argument unless 1 <= width <= 64.
WidthFigures count_width(std::int32_t width, RangeSet set);

// The scheme's entries per range, exact to 6 decimals.
Decimal average_entries(const WidthFigures& figures, std::size_t scheme);

// One object of `stats --format json`: the width, the ranges, each scheme's entries, average and
// largest cost, and with `histograms` each scheme's histogram.
template <typename Visitor>
void visit_width_figures(const WidthFigures& figures, bool histograms, Visitor& visit) {
  visit("width", figures.width);
  visit("ranges", figures.ranges);
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    const std::string name(kSchemes[i].name);
    visit(name + "_entries", figures.entries[i]);
    visit(name + "_ratio", average_entries(figures, i));
    visit(name + "_max", max_cost(figures.histograms[i]));
  }
  if (!histograms) return;
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    visit(std::string(kSchemes[i].name) + "_histogram", figures.histograms[i]);
  }
}

// One entry of `encode --format json`.
template <typename Visitor>
void visit_entry(const Entry& entry, std::int32_t width, Visitor& visit) {
  visit("pattern", Text{pattern(entry, width)});
  visit("value", Hex{entry.value});
  visit("mask", Hex{entry.mask});
  visit("action", Text{action_name(entry.action)});
}

// One port field's object in `rules --format json`.
template <typename Visitor>
void visit_port_tally(const PortTally& tally, Visitor& visit) {
  visit("distinct", tally.distinct);
  for (const auto& [suffix, entries] : {std::pair{"_entries", &tally.entries},
                                        std::pair{"_distinct_entries", &tally.distinct_entries}}) {
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
      visit(std::string(kSchemes[i].name) + suffix, (*entries)[i]);
    }
  }
}

// The keys an nftables chain adds to `rules --format json`: the input, the chain, its rules, those
// left out and the rules read per verdict, the rules without a verdict, and what the chain does
// at its end (its policy, or return) with its type and hook ("" for a regular chain), and the
// interface names it matches, in number order.
template <typename Visitor>
void visit_chain_reading(const ChainReading& reading, Visitor& visit) {
  visit("input", Text{input_format_name(InputFormat::nft)});
  visit("chain", Text{reading.chain});
  visit("input_rules", reading.input_rules);
  visit("ipv6_only_rules", reading.ipv6_only_rules);
  visit("unsupported_rules", reading.unsupported_rules);
  visit.object("verdicts", [&reading](auto& verdicts) {
    for (const Verdict verdict : kVerdicts) {
      verdicts(verdict_name(verdict), reading.verdicts[static_cast<std::size_t>(verdict)]);
    }
  });
  // Added after the keys above, so they come after them.
  visit("non_terminal_rules", reading.non_terminal_rules);
  visit("policy", Text{verdict_name(reading.policy)});
  visit("type", Text{reading.type});
  visit("hook", Text{reading.hook});
  // Only for a chain that names an interface, so that the figures of the others stay as they were.
  if (!reading.interfaces.empty()) visit("interfaces", TextList{reading.interfaces});
}

// One file's object in `rules --format json`.
template <typename Visitor>
void visit_rule_summary(const RuleSetSummary& summary, Visitor& visit) {
  visit("file", Text{summary.file});
  visit("rules", summary.rules);
  visit.object("source_port", [&](auto& port) { visit_port_tally(summary.source_port, port); });
  visit.object("destination_port",
               [&](auto& port) { visit_port_tally(summary.destination_port, port); });
  visit("prefix_rule_entries", summary.prefix_rule_entries);
  visit("split_rule_entries", summary.split_rule_entries);
  if (summary.split_single_lookup_entries) {
    visit("split_single_lookup_entries", *summary.split_single_lookup_entries);
  }
  visit("gray_rule_entries", summary.gray_rule_entries);
  if (summary.split_single_lookup_file_order_entries) {
    visit("split_single_lookup_file_order_entries",
          *summary.split_single_lookup_file_order_entries);
  }
  if (summary.split_single_lookup_fallback_rules) {
    visit("split_single_lookup_fallback_rules", *summary.split_single_lookup_fallback_rules);
  }
  visit.object_list("range_checkers", summary.range_checkers,
                    [](auto& checker, const RangeChecker& item) {
                      checker("field", Text{port_field_name(item.field)});
                      checker("low", std::uint64_t{item.low});
                      checker("high", std::uint64_t{item.high});
                    });
  visit("checker_rule_entries", summary.checker_rule_entries);
  if (summary.nft) visit_chain_reading(*summary.nft, visit);
  // The sizes in bits came after the keys above, so they go last.
  visit("key_width_bits", summary.key_width_bits);
  if (summary.split_single_lookup_bits) {
    visit("split_single_lookup_bits", *summary.split_single_lookup_bits);
  }
  visit("prefix_rule_bits", summary.prefix_rule_bits);
  visit("checker_key_width_bits", summary.checker_key_width_bits);
  visit("checker_rule_bits", summary.checker_rule_bits);
  // Added after every key above.
  if (summary.nft) visit("jump_rules", summary.nft->jump_rules);
}

// The fields of an image entry, with their keys in `tcam --format json`, in the order of its text
// columns.
inline constexpr std::array<std::pair<std::string_view, Ternary ImageEntry::*>, 6> kImageFields{{
    {"source_ip", &ImageEntry::source_ip},
    {"destination_ip", &ImageEntry::destination_ip},
    {"source_port", &ImageEntry::source_port},
    {"destination_port", &ImageEntry::destination_port},
    {"protocol", &ImageEntry::protocol},
    {"flags", &ImageEntry::flags},
}};

// The fields of an nftables image entry beyond those, each written only when the chain matches
// it, with its key in `tcam --format json` (and its column after the others in the text image).
inline constexpr std::array<std::pair<std::string_view, Ternary ImageEntry::*>, 3>
    kConnectionFields{{
        {"ct_state", &ImageEntry::ct_state},
        {"iif", &ImageEntry::input_interface},
        {"oif", &ImageEntry::output_interface},
    }};

// Which of kConnectionFields an image's entries are written with, in their order.
struct ConnectionColumns {
  std::array<bool, 3> written{};
  bool any() const { return written[0] || written[1] || written[2]; }
};

// Those a chain matches; none without a chain (ClassBench input).
inline ConnectionColumns connection_columns(const ChainReading* reading) {
  if (reading == nullptr) return {};
  return {{reading->matches_ct_state, reading->matches_input_interface,
           reading->matches_output_interface}};
}

// One object of `tcam --format json`: the rule, the action and each field's value and mask; in an
// image with range checkers, their bits' value and mask; then the connection fields `columns`
// says the chain matches.
template <typename Visitor>
void visit_image_entry(const ImageEntry& entry, Visitor& visit, bool range_checkers = false,
                       ConnectionColumns columns = {}) {
  visit("rule", entry.rule);
  visit("action", Text{action_name(entry.action)});
  for (const auto& [key, member] : kImageFields) {
    const Ternary& field = entry.*member;
    visit.object(key, [&field](auto& ternary) {
      ternary("value", Hex{field.value});
      ternary("mask", Hex{field.mask});
    });
  }
  if (range_checkers) {
    visit.object("range_checkers", [&entry](auto& bits) {
      bits("value", Hex{entry.checker_value});
      bits("mask", Hex{entry.checker_mask});
    });
  }
  for (std::size_t i = 0; i < kConnectionFields.size(); ++i) {
    if (!columns.written[i]) continue;
    const Ternary& field = entry.*kConnectionFields[i].second;
    visit.object(kConnectionFields[i].first, [&field](auto& ternary) {
      ternary("value", Hex{field.value});
      ternary("mask", Hex{field.mask});
    });
  }
  if (entry.verdict != Verdict::none) {
    visit("handle", entry.handle);
    visit("verdict", Text{verdict_name(entry.verdict)});
  }
  // Only where a jump led: the chain the rule stands in.
  if (!entry.chain.empty()) visit("chain", Text{entry.chain});
}

}  // namespace splitcoding
