/*
 * Turns a rule's two port ranges into ternary entries and combines them into the rule's table
 * entries. A range is cut into parts, and each part is written either directly, as `in` entries,
 * or as its whole block with `out` entries for the ports to be cut away. port_form_choices()
 * counts what each mix costs, best_rule_forms() picks the pair of mixes for source and
 * destination, and port_entries() writes them out. rule_entries() ties these steps together and
 * checks the scheme and the rule first.
 */
#include "ruleset/rule_forms.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "range/schemes.hpp"
#include "range/split.hpp"

namespace splitcoding {
namespace {

constexpr std::int32_t kPortBits = 16;

}  // namespace

// Bit i of `complement` set means that part i takes the complement form. With direct costs 4 and 3
// and a rest of 2 for part 0, the value 1 gives 1 + 3 = 4 `in` entries and 2 `out` entries. The
// value 0, all parts direct, is always possible and comes first, so the result is never empty.
FormChoices port_form_choices(PortRange range) {
  const split::Parts parts = split::parts(range.low, range.high);
  std::array<split::PartCosts, 2> costs{};
  for (std::size_t i = 0; i < parts.count; ++i) costs[i] = split::part_costs(parts.part[i]);
  FormChoices choices;
  for (std::uint32_t complement = 0; complement < (1u << parts.count); ++complement) {
    PortForms forms{complement, 0, 0};
    bool possible = true;
    for (std::size_t i = 0; i < parts.count; ++i) {
      if ((complement >> i & 1) == 0) {
        forms.in += costs[i].direct;
      } else {
        // A part marked whole is not offered in complement form, and one such part rules out the
        // entire mix.
        possible = possible && !costs[i].whole;
        forms.in += 1;
        forms.out += costs[i].rest;
      }
    }
    if (possible) choices.push_back(forms);
  }
  return choices;
}

// `complement_parts` must come from port_form_choices() for the same range, as its bits count the
// parts in the order split::parts() gives them.
PortEntries port_entries(PortRange range, std::uint32_t complement_parts) {
  PortEntries entries;
  std::size_t index = 0;
  for (const split::Part& part : split::parts(range.low, range.high)) {
    if ((complement_parts >> index++ & 1) == 0) {
      const std::vector<Entry> direct = split::direct_form(part, kPortBits);
      entries.in.insert(entries.in.end(), direct.begin(), direct.end());
    } else {
      const std::vector<Entry> complement = split::complement_form(part, kPortBits);
      // All but the last entry are the ports cut away.
      entries.out.insert(entries.out.end(), complement.begin(), complement.end() - 1);
      entries.in.push_back(complement.back());  // the part's whole block
    }
  }
  return entries;
}

Field port_field(const Entry& entry) {
  return {static_cast<std::uint32_t>(entry.value), static_cast<std::uint32_t>(entry.mask)};
}

bool has_rule_level_image(Scheme scheme) {
  return checked_scheme_info(scheme).rule_image != RuleImage::none;
}

void check_rule_level_image(Scheme scheme) {
  const SchemeInfo& info = checked_scheme_info(scheme);
  if (info.rule_image == RuleImage::none) {
    throw std::invalid_argument("the " + std::string(info.name) +
                                " scheme has no rule-level table image");
  }
}

std::vector<Entry> all_in_port_entries(Scheme scheme, PortRange range) {
  return scheme_info(scheme).entries(kPortBits, range.low, range.high);
}

// The two ranges are chosen together because their `in` entries multiply. A source of either 2
// `in`, or 1 `in` and 2 `out`, is best direct beside one destination entry (2 against 3), but best
// as a complement beside five (10 against 7). On a tie the earlier pair stays, so all-direct forms
// win.
RuleForms best_rule_forms(PortRange source, PortRange destination) {
  const FormChoices source_choices = port_form_choices(source);
  const FormChoices destination_choices = port_form_choices(destination);
  RuleForms best{source_choices.front(), destination_choices.front()};
  for (const PortForms& s : source_choices) {
    for (const PortForms& d : destination_choices) {
      const RuleForms candidate{s, d};
      if (candidate.entries() < best.entries()) best = candidate;
    }
  }
  return best;
}

namespace {

std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // The loop runs at least once, so 0 gives "0x0".
  do {
    digits.insert(digits.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

void check_field(const Field& field, std::string_view name, bool prefix) {
  if ((field.value & ~field.mask) != 0) {
    throw std::invalid_argument("a rule whose " + std::string(name) + " value " + hex(field.value) +
                                " has bits outside its mask " + hex(field.mask));
  }
  // A prefix mask's zeros are all at its end: its complement is one less than a power of two.
  const std::uint32_t free = ~field.mask;
  // Mask 0xffffff00 leaves 0xff, and 0xff & 0x100 is 0, so it passes; 0xff00ff00 leaves 0xff00ff,
  // which shares bits with 0xff0100. Mask 0 passes too, as the addition wraps to 0.
  if (prefix && (free & (free + 1)) != 0) {
    throw std::invalid_argument("a rule whose " + std::string(name) + " mask " + hex(field.mask) +
                                " is not a prefix (leading ones, then zeros)");
  }
}

void check_port_range(const PortRange& range, std::string_view name) {
  if (range.low > range.high || range.high > 65535) {
    throw std::invalid_argument("a rule whose " + std::string(name) + " port range " +
                                std::to_string(range.low) + " : " + std::to_string(range.high) +
                                " is not a range of 16-bit ports");
  }
}

}  // namespace

// Only the addresses must be prefixes; the other ternary fields may compare any bits. Throws
// std::invalid_argument at the first field that fails.
void check_rule_fields(const Rule& rule) {
  check_field(rule.source_ip, "source address", true);
  check_field(rule.destination_ip, "destination address", true);
  check_port_range(rule.source, "source");
  check_port_range(rule.destination, "destination");
  check_field(rule.protocol, "protocol", false);
  check_field(rule.flags, "flags", false);
  check_field(rule.ct_state, "ct_state", false);
  check_field(rule.input_interface, "input interface", false);
  check_field(rule.output_interface, "output interface", false);
}

void check_rule_fields(std::span<const NumberedRule> rules) {
  for (const NumberedRule& rule : rules) check_rule_fields(rule.rule);
}

// A scheme with split forms is replaced by the prefix scheme here, so that the rule's ranges are
// not written with the split forms of rule_entries().
std::vector<ImageEntry> rule_part_entries(const Rule& rule, Scheme scheme, std::uint64_t number) {
  check_rule_level_image(scheme);
  return rule_entries(
      rule, scheme_info(scheme).rule_image == RuleImage::split_forms ? Scheme::prefix : scheme,
      number);
}

// Each source entry is paired with each destination entry, so six of each make 36.
std::uint64_t rule_part_split_entries(const Rule& rule) {
  return all_in_port_entries(Scheme::prefix, rule.source).size() *
         all_in_port_entries(Scheme::prefix, rule.destination).size();
}

// The `out` entries come first and must stay ahead: the block entry of a complement form also
// matches the ports they cut away. With 1 `in` and 2 `out` for the source, and 3 `in` and 1 `out`
// for the destination, the rule takes 3 + 1 * 3 = 6 entries.
std::vector<ImageEntry> rule_entries(const Rule& rule, Scheme scheme, std::uint64_t number) {
  const auto entry = [&rule, number](Action action, Field source_port, Field destination_port) {
    return rule_entry(rule, number, action, source_port, destination_port);
  };
  check_rule_level_image(scheme);
  check_rule_fields(rule);
  PortEntries source, destination;
  if (scheme_info(scheme).rule_image == RuleImage::split_forms) {
    const RuleForms forms = best_rule_forms(rule.source, rule.destination);
    source = port_entries(rule.source, forms.source.complement_parts);
    destination = port_entries(rule.destination, forms.destination.complement_parts);
  } else {
    source.in = all_in_port_entries(scheme, rule.source);
    destination.in = all_in_port_entries(scheme, rule.destination);
  }
  std::vector<ImageEntry> entries;
  constexpr Field kAnyPort{0, 0};
  // A port cut away on one side rules the packet out whatever its other port is, so one entry with
  // the other port left open is enough.
  for (const Entry& out : source.out)
    entries.push_back(entry(Action::out, port_field(out), kAnyPort));
  for (const Entry& out : destination.out) {
    entries.push_back(entry(Action::out, kAnyPort, port_field(out)));
  }
  for (const Entry& s : source.in) {
    for (const Entry& d : destination.in) {
      entries.push_back(entry(Action::in, port_field(s), port_field(d)));
    }
  }
  return entries;
}

}  // namespace splitcoding
