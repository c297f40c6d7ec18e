// What the two constructions of a single-lookup image share, the file-order image
// (file_order.hpp) and stage 2 of the compiler, the compiled choice (choice.hpp): the rules of one
// image with their address index, split coding's port forms of one rule with its `out` entries
// resolved against the rules after it, the choice of the forms with the fewest entries, and the
// entries written. Each construction composes these with its own way of resolving and counting.
//
// Take rule 1 `10/8 -> any, ports 1024-65535 : 80, TCP` followed by rule 2 `10.1/16 -> any,
// ports any : 80, TCP`. Rule 1's source port in the complement form is the block 0-65535 `in`
// behind the `out` entry 0-1023. That out entry meets rule 2 without being held by it, so the
// entries of their intersection (10.1/16, 0-1023, 80) go ahead of it saying `in` for rule 2; no
// later rule holds it, so it says `out`. Per rule, the pair of forms with the fewest entries in
// all, resolving ones included, wins; in file order a tie keeps the direct forms, so no rule takes
// more than prefix expansion (the compiled choice breaks ties its own way: see choice.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "range/prefix.hpp"
#include "range/schemes.hpp"
#include "range/split.hpp"
#include "ruleset/compile/address_index.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {

using ImageSink = std::function<void(const ImageEntry&)>;

namespace choice {

using index::Box;
using index::kNone;

inline constexpr std::int32_t kPortBits = 16;

inline PortRange block_range(const Entry& entry) {
  const auto first = static_cast<std::uint32_t>(entry.value);
  return {first, first | (~static_cast<std::uint32_t>(entry.mask) & 0xffff)};
}

inline PortRange smallest_block(PortRange range) {
  const split::Block block = split::smallest_block(range.low, range.high);
  return {static_cast<std::uint32_t>(block.first), static_cast<std::uint32_t>(block.last)};
}

inline Field block_field(PortRange block) {
  return {block.low, 0xffff & ~(block.high - block.low)};
}

// Split coding's in/out forms; otherwise the scheme's entries all say in, and the image is the
// per-rule one.
inline bool splits(Scheme scheme) {
  return scheme_info(scheme).rule_image == RuleImage::split_forms;
}

// One `out` entry resolved: the later rules whose intersections go ahead of it, in order, and the
// rule that holds it (kNone: none, it says out); `entries` counts it with its resolving entries.
// `taken_over` counts, of those, the entries of resolvers whose later rule lies whole in the
// resolved rule's catch box: that rule's own entries are then never reached, so what its resolvers
// cost here it no longer costs later (the compiled choice counts them; the file-order image leaves
// it 0).
struct Resolution {
  std::vector<std::uint32_t> resolvers;
  std::uint32_t holder = kNone;
  std::uint64_t entries = 1;
  std::uint64_t taken_over = 0;
  bool dropped = false;    // settled by earlier rules: not written at all
  bool cut_short = false;  // stopped before the later rules ran out: never to be written

  // The entries counted against the rule's forms.
  std::uint64_t net_entries() const { return entries - taken_over; }

  static Resolution dropped_entry() {
    Resolution resolution;
    resolution.entries = 0;
    resolution.dropped = true;
    return resolution;
  }
};

// A port's out entries of one part in the complement form, resolved.
struct PartOut {
  bool resolved = false;
  std::vector<Entry> out;
  std::vector<Resolution> resolutions;
  std::uint64_t entries = 0;
};

// One rule being imaged: its forms, and its out entries as far as they have been resolved (each
// part's once, whichever pairs of forms ask for it).
struct RuleInHand {
  Rule rule;
  std::uint64_t number;
  std::array<PortRange, 2> blocks;  // the ports' smallest blocks
  FormChoices source_choices, destination_choices;
  std::array<std::array<PartOut, 2>, 2> parts;  // by port, by part

  RuleInHand(const Rule& rule_, std::uint64_t number_)
      : rule(rule_),
        number(number_),
        blocks{smallest_block(rule_.source), smallest_block(rule_.destination)},
        source_choices(port_form_choices(rule_.source)),
        destination_choices(port_form_choices(rule_.destination)) {}

  // Both ports direct: no out entries.
  RuleForms direct() const { return {source_choices.front(), destination_choices.front()}; }

  // The rule's addresses, protocol and flags with its ports' smallest blocks: the rule, its out
  // entries and everything they meet lie in it.
  Box widest() const {
    Box box = index::box_of(rule);
    box.source = blocks[0];
    box.destination = blocks[1];
    return box;
  }

  // An out entry of `port`: the other port takes its smallest block.
  Box out_box(std::size_t port, const Entry& out) const {
    Box box = widest();
    (port == 0 ? box.source : box.destination) = block_range(out);
    return box;
  }

  // Whether an out entry of forms `s` and `d` (their parts resolved already) has resolvers, and
  // none was cut short (a tie may take such forms, and a resolution cut short is not whole).
  bool resolves_later_rules(const PortForms& s, const PortForms& d) const {
    bool resolvers = false;
    for (std::size_t part = 0; part < 2; ++part) {
      for (std::size_t port = 0; port < 2; ++port) {
        if (((port == 0 ? s : d).complement_parts >> part & 1) == 0) continue;
        for (const Resolution& resolution : parts[port][part].resolutions) {
          if (resolution.cut_short) return false;
          resolvers = resolvers || !resolution.resolvers.empty();
        }
      }
    }
    return resolvers;
  }

  // The entries that the out entries of forms `s` and `d` take, each out entry settled by
  // `settle(box)` (a Resolution) the first time its part is asked for.
  template <class Settle>
  std::uint64_t out_entries(const PortForms& s, const PortForms& d, const Settle& settle) {
    std::uint64_t entries = 0;
    for (std::size_t part = 0; part < 2; ++part) {
      if (s.complement_parts >> part & 1) entries += part_entries(0, part, settle);
      if (d.complement_parts >> part & 1) entries += part_entries(1, part, settle);
    }
    return entries;
  }

 private:
  template <class Settle>
  std::uint64_t part_entries(std::size_t port, std::size_t part, const Settle& settle) {
    PartOut& p = parts[port][part];
    if (!p.resolved) {
      p.resolved = true;
      p.out = port_entries(port == 0 ? rule.source : rule.destination, 1u << part).out;
      for (const Entry& out : p.out) {
        p.resolutions.push_back(settle(out_box(port, out)));
        p.entries += p.resolutions.back().net_entries();
      }
    }
    return p.entries;
  }
};

// The forms chosen for a rule and the entries they take.
struct Chosen {
  RuleForms forms;
  std::uint64_t entries;

  std::array<std::uint32_t, 2> complement() const {
    return {forms.source.complement_parts, forms.destination.complement_parts};
  }
};

// The pair of forms with the fewest entries, starting from both ports direct at `direct_entries`:
// `cost(s, d)` counts a pair, and pairs for which `worth_costing(s, d, best)` is false are not
// counted. A tie keeps the pair found first, unless `take_on_tie(s, d)` (asked after `cost(s, d)`)
// says the later one is worth more.
template <class WorthCosting, class Cost, class TakeOnTie>
Chosen choose_forms(const RuleInHand& hand, std::uint64_t direct_entries,
                    const WorthCosting& worth_costing, const Cost& cost,
                    const TakeOnTie& take_on_tie) {
  Chosen best{hand.direct(), direct_entries};
  for (const PortForms& s : hand.source_choices) {
    for (const PortForms& d : hand.destination_choices) {
      if (!worth_costing(s, d, best.entries)) continue;
      const std::uint64_t entries = cost(s, d);
      if (entries < best.entries || (entries == best.entries && take_on_tie(s, d))) {
        best = {{s, d}, entries};
      }
    }
  }
  return best;
}

template <class WorthCosting, class Cost>
Chosen choose_forms(const RuleInHand& hand, std::uint64_t direct_entries,
                    const WorthCosting& worth_costing, const Cost& cost) {
  return choose_forms(hand, direct_entries, worth_costing, cost,
                      [](const PortForms&, const PortForms&) { return false; });
}

// The rules of one image (an Access: size(), rule(i), number(i)) in their image order, with the
// index of their address prefixes that finds the later rules an out entry meets (when the scheme
// splits and the addresses are prefixes, and an index is asked for).
template <class Access>
class ImageRules {
 public:
  // The index refers to rules_, so the rules stay where they were put.
  ImageRules(const ImageRules&) = delete;
  ImageRules& operator=(const ImageRules&) = delete;

  ImageRules(Access rules, Scheme scheme, bool indexed) : rules_(rules), scheme_(scheme) {
    check_rule_level_image(scheme);
    if (rules_.size() >= kNone) throw std::length_error("too many rules for one image");
    bool prefixes = true;
    for (std::size_t i = 0; i < rules_.size() && prefixes; ++i) {
      const Rule& rule = rules_.rule(i);
      prefixes = index::is_prefix(rule.source_ip) && index::is_prefix(rule.destination_ip);
    }
    // Address masks that are not prefixes defeat the index; the plain scan is still exact.
    if (splits(scheme_) && indexed && prefixes) {
      meeting_ = std::make_unique<index::MeetingRules<Access>>(rules_);
    }
  }

  std::size_t size() const { return rules_.size(); }
  const Access& access() const { return rules_; }
  // A reference where the rules are stored as rules, a value where they are unpacked.
  decltype(auto) rule(std::size_t i) const { return rules_.rule(i); }
  std::uint64_t number(std::size_t i) const { return rules_.number(i); }
  Scheme scheme() const { return scheme_; }
  // The address index, or null (see above).
  const index::MeetingRules<Access>* meeting() const { return meeting_.get(); }

  // Whether later rule `t` (`later`), which meets `e`, holds it: then it ends e's resolution as
  // its holder.
  static bool ends(Resolution& resolution, const Box& e, std::uint32_t t, const Rule& later) {
    if (!index::holds_box(later, e)) return false;
    resolution.holder = t;
    return true;
  }

  // The entries of `meet`, the intersection of an out entry with later rule `t`, go ahead of it.
  static void add_resolver(Resolution& resolution, std::uint32_t t, const Box& meet) {
    resolution.resolvers.push_back(t);
    resolution.entries += prefix::cost(kPortBits, meet.source.low, meet.source.high) *
                          prefix::cost(kPortBits, meet.destination.low, meet.destination.high);
  }

  // The rule's entries in the chosen forms: each out entry that is not dropped after its
  // resolving entries, then the cross product of the two ports' in entries.
  void emit_chosen(const RuleInHand& hand, const std::array<std::uint32_t, 2>& complement,
                   const ImageSink& emit) const {
    for (std::size_t port = 0; port < 2; ++port) {
      for (std::size_t part = 0; part < 2; ++part) {
        if ((complement[port] >> part & 1) == 0) continue;
        const PartOut& p = hand.parts[port][part];
        for (std::size_t i = 0; i < p.out.size(); ++i) {
          if (p.resolutions[i].dropped) continue;
          emit_resolved(hand.rule, hand.number, hand.out_box(port, p.out[i]), p.resolutions[i],
                        emit);
        }
      }
    }
    emit_product(hand.rule, hand.number, port_entries(hand.rule.source, complement[0]).in,
                 port_entries(hand.rule.destination, complement[1]).in, emit);
  }

 private:
  void emit_resolved(const Rule& rule, std::uint64_t number, const Box& e,
                     const Resolution& resolution, const ImageSink& emit) const {
    for (const std::uint32_t t : resolution.resolvers) {
      const Rule later = rules_.rule(t);
      const Box m = index::meet(e, later);
      const Rule meet = index::rule_of(m);
      emit_product(meet, rules_.number(t), prefix::entries(kPortBits, m.source.low, m.source.high),
                   prefix::entries(kPortBits, m.destination.low, m.destination.high), emit);
    }
    const bool held = resolution.holder != kNone;
    emit(rule_entry(rule, held ? rules_.number(resolution.holder) : number,
                    held ? Action::in : Action::out, block_field(e.source),
                    block_field(e.destination)));
  }

  static void emit_product(const Rule& rule, std::uint64_t number, const std::vector<Entry>& source,
                           const std::vector<Entry>& destination, const ImageSink& emit) {
    for (const Entry& s : source) {
      for (const Entry& d : destination) {
        emit(rule_entry(rule, number, Action::in, port_field(s), port_field(d)));
      }
    }
  }

  Access rules_;
  Scheme scheme_;
  std::unique_ptr<index::MeetingRules<Access>> meeting_;
};

}  // namespace choice
}  // namespace splitcoding
