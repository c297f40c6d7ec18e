// Whole rules in one TCAM: the rule-level figures and the table image.
//
// Each rule is evaluated on its own: the first of a rule's entries that matches a packet decides
// whether the rule matches. Under split coding a port range is the union of its `in` blocks minus
// the union of its `out` blocks, every `out` block inside an `in` block of the same part, and the
// parts disjoint. So a rule is the source port's `out` entries (destination port wildcarded), then
// the destination port's `out` entries (source port wildcarded), then the cross product of the two
// ports' `in` entries: out_src + out_dst + in_src * in_dst entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

// The forms a port range's parts take at rule level: bit i set means part i takes the complement
// form; `in` and `out` count the range's entries of each action then.
struct PortForms {
  std::uint32_t complement_parts;
  std::uint64_t in, out;
};

struct RuleForms {
  PortForms source, destination;

  std::uint64_t entries() const {
    return source.out + destination.out + source.in * destination.in;
  }
};

// The forms of both ports that make the rule's entries fewest; on a tie, the direct forms.
RuleForms best_rule_forms(PortRange source, PortRange destination);

// Every choice of forms for a range's parts (at most two parts of two forms), all direct first.
struct FormChoices {
  std::array<PortForms, 4> choice;
  std::size_t count = 0;

  const PortForms* begin() const { return choice.data(); }
  const PortForms* end() const { return choice.data() + count; }
  void push_back(const PortForms& forms) { choice[count++] = forms; }
  const PortForms& front() const { return choice[0]; }
};
FormChoices port_form_choices(PortRange range);

// The `in` and `out` entries of a 16-bit port range under split coding, its parts in the given
// forms (bit i set: part i takes the complement form); `out` entries in first-match order.
struct PortEntries {
  std::vector<Entry> in, out;
};
PortEntries port_entries(PortRange range, std::uint32_t complement_parts);

// Whether the scheme has a rule-level table image (its row of kSchemes says how it is built);
// throws std::invalid_argument outside the enum.
bool has_rule_level_image(Scheme scheme);

// Throws std::invalid_argument for a scheme without a rule-level image (or outside the enum).
void check_rule_level_image(Scheme scheme);

// The port entries of a scheme whose rule-level image is the cross product of all-`in` entries.
// Requires such a scheme (RuleImage::cross_product); unchecked, the callers have checked it.
std::vector<Entry> all_in_port_entries(Scheme scheme, PortRange range);

// The entry of a 16-bit port block.
Field port_field(const Entry& entry);

// Throws std::invalid_argument for a rule outside what the images are built for, as a caller of
// the C++ API may build one (a rule file's reader never gives one): an address mask that is not
// a prefix (leading ones, then zeros), a field's value with bits outside its mask, a port range
// whose low end is above its high end or above 65535.
void check_rule_fields(const Rule& rule);
void check_rule_fields(std::span<const NumberedRule> rules);

// One rule's entries in its first-match order, each carrying `number`, as the scheme's row of
// kSchemes says: under split coding in the forms best_rule_forms picks; under a scheme whose
// entries all say `in` (prefix expansion) the cross product of the two ports' entries. Throws
// std::invalid_argument for a scheme without a rule-level image (RuleImage::none) or outside the
// enum, and as check_rule_fields.
std::vector<ImageEntry> rule_entries(const Rule& rule, Scheme scheme, std::uint64_t number = 0);

// The entries of one of the classifier rules that one rule is read as (an nftables rule with a
// set), for a per-rule image, where all the entries of a number are that rule's: an `out` entry of
// one part would end the rule for packets that another part holds, so under split coding each
// part takes the direct forms, all `in` (prefix expansion's entries). Other schemes' entries are
// all `in` already: as rule_entries.
std::vector<ImageEntry> rule_part_entries(const Rule& rule, Scheme scheme, std::uint64_t number);

// The entries rule_part_entries gives under split coding: the product of the ports' prefix
// covers.
std::uint64_t rule_part_split_entries(const Rule& rule);

}  // namespace splitcoding
