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
        possible = possible && !costs[i].whole;
        forms.in += 1;
        forms.out += costs[i].rest;
      }
    }
    if (possible) choices.push_back(forms);
  }
  return choices;
}

PortEntries port_entries(PortRange range, std::uint32_t complement_parts) {
  PortEntries entries;
  std::size_t index = 0;
  for (const split::Part& part : split::parts(range.low, range.high)) {
    if ((complement_parts >> index++ & 1) == 0) {
      const std::vector<Entry> direct = split::direct_form(part, kPortBits);
      entries.in.insert(entries.in.end(), direct.begin(), direct.end());
    } else {
      const std::vector<Entry> complement = split::complement_form(part, kPortBits);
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

std::vector<ImageEntry> rule_part_entries(const Rule& rule, Scheme scheme, std::uint64_t number) {
  check_rule_level_image(scheme);
  return rule_entries(
      rule, scheme_info(scheme).rule_image == RuleImage::split_forms ? Scheme::prefix : scheme,
      number);
}

std::uint64_t rule_part_split_entries(const Rule& rule) {
  return all_in_port_entries(Scheme::prefix, rule.source).size() *
         all_in_port_entries(Scheme::prefix, rule.destination).size();
}

std::vector<ImageEntry> rule_entries(const Rule& rule, Scheme scheme, std::uint64_t number) {
  const auto entry = [&rule, number](Action action, Field source_port, Field destination_port) {
    return ImageEntry{number,      action,           rule.source_ip, rule.destination_ip,
                      source_port, destination_port, rule.protocol,  rule.flags};
  };
  check_rule_level_image(scheme);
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
