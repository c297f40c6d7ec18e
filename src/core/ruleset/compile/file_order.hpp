// The single-lookup image in file order, and the construction that the compiler leaves the rules
// to when one of its stages runs out of work.
//
// Per rule: split coding's port forms. An `out` entry of one port carries the rule's addresses,
// protocol and flags, and for the other port the smallest aligned block holding that port's range
// (every `in` entry of the rule lies inside it). A packet hitting such an entry is in no earlier
// rule and not in this one, so the entry is resolved against the later rules in file order: for
// every later rule that meets it without holding it, the entries of their intersection go ahead of
// it, saying `in` with that rule's number; the first later rule that holds all of it makes it say
// `in` with that rule's number; with none, it says `out`. Per rule the forms whose entries,
// resolving ones included, are fewest win; a tie keeps the direct forms, so no rule takes more
// than prefix expansion.
//
// Where every rule overlaps every other (wildcard addresses, random port ranges) resolving is
// quadratic, so the construction has a work budget proportional to the rule count, as each stage
// of the compiler has: once it is spent, the rules left take their direct forms, which need no
// resolvers (their entries say `in` for the packets of the rule itself, whatever follows). Either
// way no rule takes more entries than its prefix expansion, so no image does.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "ruleset/compile/resolution.hpp"
#include "ruleset/input/packed_rule.hpp"
#include "ruleset/interrupts.hpp"

namespace splitcoding {

// The work the file-order construction may do, per rule of a group (and a floor per group): the
// rules the index (or the scan without one) looks at for an out entry, and index::kQueryWork a
// query.
inline constexpr std::uint64_t kFileOrderWorkPerRule = 4096;
inline constexpr std::uint64_t kFileOrderWorkFloor = 1 << 22;

namespace choice {

// The file-order construction over the rules of one image, one rule at a time: each out entry is
// resolved against every later rule it meets, through the address index when the rules have one,
// by a scan of the later rules otherwise.
template <class Access>
class FileOrderImage {
 public:
  explicit FileOrderImage(const ImageRules<Access>& rules)
      : FileOrderImage(rules, kFileOrderWorkPerRule * rules.size() + kFileOrderWorkFloor) {}
  FileOrderImage(const ImageRules<Access>& rules, std::uint64_t budget)
      : rules_(rules), budget_(budget) {}

  // The rules imaged in their direct forms because the work ran out (0: none).
  std::uint64_t direct_rules() const { return direct_rules_; }

  // Rule r's entries, to `emit` if given; returns their number.
  std::uint64_t rule_image(std::size_t r, const ImageSink* emit) {
    const Rule rule = rules_.rule(r);
    const std::uint64_t number = rules_.number(r);
    if (!splits(rules_.scheme())) return cross_product_image(rule, number, emit);
    RuleInHand hand(rule, number);
    if (work_ > budget_) {
      ++direct_rules_;
      if (emit) rules_.emit_chosen(hand, {0, 0}, *emit);
      return hand.direct().entries();
    }
    const auto settle = [&](const Box& e) { return resolve(e, r); };
    const Chosen chosen = choose_forms(
        hand, hand.direct().entries(),
        // Resolving only adds entries, so forms that cannot win even unresolved are skipped.
        [](const PortForms& s, const PortForms& d, std::uint64_t best) {
          return RuleForms{s, d}.entries() < best;
        },
        [&](const PortForms& s, const PortForms& d) {
          return s.in * d.in + hand.out_entries(s, d, settle);
        });
    if (emit) rules_.emit_chosen(hand, chosen.complement(), *emit);
    return chosen.entries;
  }

 private:
  // A scheme whose entries all say in: the rule's entries on their own.
  std::uint64_t cross_product_image(const Rule& rule, std::uint64_t number,
                                    const ImageSink* emit) const {
    const Scheme scheme = rules_.scheme();
    if (!emit) {
      return all_in_port_entries(scheme, rule.source).size() *
             all_in_port_entries(scheme, rule.destination).size();
    }
    const std::vector<ImageEntry> entries = rule_entries(rule, scheme, number);
    for (const ImageEntry& entry : entries) (*emit)(entry);
    return entries.size();
  }

  // Out entry `e` of rule r against the later rules it meets, in order, up to the first that
  // holds it.
  Resolution resolve(const Box& e, std::size_t r) {
    Resolution resolution;
    const auto take = [&](std::uint32_t t) {
      const Rule later = rules_.rule(t);
      if (rules_.ends(resolution, e, t, later)) return false;
      rules_.add_resolver(resolution, t, index::meet(e, later));
      return true;
    };
    if (const auto* meeting = rules_.meeting()) {
      work_ += index::kQueryWork + meeting->find(e, r, found_);
      for (const std::uint32_t t : found_) {
        poll_interrupt();
        if (!take(t)) break;
      }
    } else {
      for (std::size_t t = r + 1; t < rules_.size(); ++t) {
        poll_interrupt();
        ++work_;
        if (index::meets(e, rules_.rule(t)) && !take(static_cast<std::uint32_t>(t))) break;
      }
    }
    return resolution;
  }

  const ImageRules<Access>& rules_;
  std::vector<std::uint32_t> found_;
  std::uint64_t budget_, work_ = 0, direct_rules_ = 0;
};

}  // namespace choice

// The single-lookup image of `rules` in file order: `rules` are in priority order and carry their
// own numbers (numbers need not be distinct: one rule may be read as several), entry by entry in
// lookup order. The later rules an entry meets are found through an index of the rules' address
// prefixes. Returns the rules imaged in their direct forms because the construction's work ran out
// (0: none), each group's within `work_per_rule` a rule and the floor. Throws
// std::invalid_argument for a scheme without a rule-level image and for rules that
// check_rule_fields refuses (rule_forms.hpp).
std::uint64_t single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                  const ImageSink& emit,
                                  std::uint64_t work_per_rule = kFileOrderWorkPerRule,
                                  std::uint64_t work_floor = kFileOrderWorkFloor);

// The single-lookup image of a rule file's rules in file order, numbered from 1, one rule at a
// time.
class RuleFileImage {
 public:
  RuleFileImage(std::deque<PackedRule> rules, Scheme scheme);
  ~RuleFileImage();

  std::size_t size() const;
  // The entries made for rule `index` (from 0), in lookup order; returns their number.
  std::uint64_t rule_image(std::size_t index, const ImageSink& emit);
  std::uint64_t rule_entry_count(std::size_t index);
  // The entries of rules `from` to `to` (not included), as rule_image makes them one after
  // another, the groups' rules imaged side by side on up to `threads` threads (0: the machine's
  // cores, parallel.hpp).
  void rule_images(std::size_t from, std::size_t to, unsigned threads, const ImageSink& emit);
  // The entries of the rules from `from` on, counted group by group on up to `threads` threads
  // (0: the machine's cores, parallel.hpp): the same count as rule_entry_count's, rule by rule.
  // Those rules' images are then made, as rule_image would make them.
  std::uint64_t entry_count(std::size_t from, unsigned threads);
  // The rules imaged so far in their direct forms because the work ran out (0: none).
  std::uint64_t direct_rules() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace splitcoding
