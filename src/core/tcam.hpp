// Whole rules in one TCAM: the rule-level figures and the table image.
//
// Each rule is evaluated on its own: the first of a rule's entries that matches a packet decides
// whether the rule matches. Under split coding a port range is the union of its `in` blocks minus
// the union of its `out` blocks, every `out` block inside an `in` block of the same part, and the
// parts disjoint. So a rule is the source port's `out` entries (destination port wildcarded), then
// the destination port's `out` entries (source port wildcarded), then the cross product of the two
// ports' `in` entries: out_src + out_dst + in_src * in_dst entries.
#pragma once

#include <cstdint>
#include <vector>

#include "rules.hpp"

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

struct TcamEntry {
  Action action;
  Field source_ip, destination_ip, source_port, destination_port, protocol, flags;
};

// One rule's entries in its first-match order, as the scheme's row of kSchemes says: under split
// coding in the forms best_rule_forms picks; under a scheme whose entries all say `in` (prefix
// expansion) the cross product of the two ports' entries. Throws std::invalid_argument for a
// scheme without a rule-level image (RuleImage::none) or outside the enum.
std::vector<TcamEntry> rule_entries(const Rule& rule, Scheme scheme);

}  // namespace splitcoding
