// Stage 2 of the single-lookup compiler: the per-rule choice, the rules imaged in the order of
// stage 1 with split coding's forms and resolution (resolution.hpp), and catch boxes that let
// entries be skipped.
//
// Each rule, once its forms are chosen, leaves a catch box: its addresses, protocol and flags, and
// per port the hull of its `in` blocks. Every packet in it is settled by the entries so far, so a
// later `out` entry that an earlier catch box holds is dropped, as is a resolving entry that an
// earlier catch box or an earlier resolver of the same out entry holds, and an `in` entry that an
// earlier catch box holds is not counted (no packet reaches it, and stage 3 drops it). The choice
// counts the entries after these drops, and stops resolving a form once it costs as much as both
// ports direct (it cannot win then).
//
// A resolver whose later rule lies whole in the rule's catch box (whatever the forms: inside the
// out entry, and inside the rule's own range on the other port) takes that rule's place: every
// entry of the later rule then lies under the catch box, so the resolver's entries are not counted
// against the rule's forms (up to what the later rule's own forms would take). On a tie between
// forms, those whose out entries meet later rules win over those found first: their catch box
// holds more of the later rules (the whole block of a complemented part, not just the range), so
// more of those rules' entries are settled and dropped.
//
// The choices follow one another, since each reads the catch boxes of those before it; but the
// index queries behind them do not depend on any choice (which earlier rules' addresses hold a
// rule's, which later rules meet its widest box), so on threads they are made ahead, a wave of
// rules at a time, and each rule's choice then reads its own results in turn. Their work is
// counted when the rule's choice uses them, as the queries made in turn would count it, so the
// image and where the budget runs out are the same for every thread count.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/compile/resolution.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding::choice {

// The catch boxes of the rules placed so far, by place in the image, found through an address
// index over the rules with their ports widened to their smallest blocks (every catch box of a
// rule lies in that). A catch box has its rule's addresses, protocol and flags, so only its ports
// are kept, and the widened rules are made as the index reads them: a million rules would take
// 80 bytes a rule more as whole boxes and widened copies.
template <class Access>
class CatchBoxes {
 public:
  explicit CatchBoxes(const Access& rules)
      : access_{rules}, index_(access_), ports_(rules.size()), set_(rules.size(), false) {}

  void set(std::size_t r, const Box& box) {
    ports_[r] = {box.source, box.destination};
    set_[r] = true;
  }

  // The catch boxes of rules before `r` whose addresses hold `e`'s and that meet it.
  void meeting_before(const Box& e, std::size_t r, std::uint64_t& work,
                      std::vector<Box>& found) const {
    found.clear();
    index_.address_holders(e, [&](std::uint32_t t) {
      ++work;
      if (t < r) add_if_meeting(t, e, found);
    });
  }

  // The rules before `r` that the query of meeting_before visits, in its order, with its work
  // and the rules it passed over (counted by `passed`, not by this index): the query alone,
  // which reads no catch box, so it may run before the choices of those rules are made.
  void holders_before(const Box& e, std::size_t r, std::vector<std::uint32_t>& holders,
                      std::uint64_t& work, std::uint64_t& passed) const {
    holders.clear();
    index_.address_holders(
        e,
        [&](std::uint32_t t) {
          ++work;
          if (t < r) holders.push_back(t);
        },
        passed);
  }

  // meeting_before from holders_before's rules, once their catch boxes are set.
  void meeting_among(const Box& e, std::span<const std::uint32_t> holders,
                     std::vector<Box>& found) const {
    found.clear();
    for (const std::uint32_t t : holders) add_if_meeting(t, e, found);
  }

  std::uint64_t passed_over() const { return index_.passed_over(); }
  void count_passed_over(std::uint64_t passed) const { index_.count_passed_over(passed); }

  // Whether the catch box of a rule before `r` holds `e`; `work` counts the boxes looked at.
  bool caught_before(const Box& e, std::size_t r, std::uint64_t& work) const {
    bool caught = false;
    index_.address_holders(e, [&](std::uint32_t t) {
      ++work;
      caught = t < r && set_[t] && index::holds_box(catch_box(t), e);
      return !caught;
    });
    return caught;
  }

 private:
  void add_if_meeting(std::uint32_t t, const Box& e, std::vector<Box>& found) const {
    if (!set_[t]) return;
    const Box box = catch_box(t);
    if (index::meets(box, e)) found.push_back(box);
  }

  Box catch_box(std::uint32_t t) const {
    Box box = index::box_of(access_.rules.rule(t));
    box.source = ports_[t].source;
    box.destination = ports_[t].destination;
    return box;
  }

  struct WidenedAccess {
    Access rules;
    std::size_t size() const { return rules.size(); }
    Rule rule(std::size_t i) const {
      Rule rule = rules.rule(i);
      rule.source = smallest_block(rule.source);
      rule.destination = smallest_block(rule.destination);
      return rule;
    }
  };

  struct Ports {
    PortRange source, destination;
  };

  WidenedAccess access_;
  index::MeetingRules<WidenedAccess> index_;
  std::vector<Ports> ports_;
  std::vector<bool> set_;
};

// The rules whose queries a wave makes ahead, per thread.
inline constexpr std::size_t kPreparedRulesPerThread = 64;

// The compiled choice over the rules of one image (split coding over prefix addresses: the rules
// have an address index), one rule at a time in image order; its queries made ahead on up to
// `threads` threads (see above), or each as its rule needs it on one.
template <class Access>
class CompiledChoice {
 public:
  explicit CompiledChoice(const ImageRules<Access>& rules, unsigned threads = 1)
      : rules_(rules), catch_(rules.access()), threads_(thread_count(threads)) {
    if (!rules.meeting()) throw std::logic_error("the compiled choice needs the address index");
  }

  // The candidates looked at so far, and the rules the indexes passed over.
  std::uint64_t work() const {
    return work_ + rules_.meeting()->passed_over() + catch_.passed_over();
  }

  // Rule r's entries, to `emit` if given; returns their number.
  std::uint64_t rule_image(std::size_t r, const ImageSink* emit) {
    if (threads_ > 1 && prepared(r) == nullptr) {
      prepare(r, std::min(rules_.size(), r + kPreparedRulesPerThread * threads_));
    }
    RuleInHand hand(rules_.rule(r), rules_.number(r));
    find_nearby(hand, r);
    later_found_for_ = kNoRule;
    const Chosen chosen = choose(hand, r);
    catch_.set(r, catch_box(hand.rule, chosen.complement()));
    if (emit) rules_.emit_chosen(hand, chosen.complement(), *emit);
    return chosen.entries;
  }

 private:
  // What rule r's queries found, made ahead (see prepare).
  struct Prepared {
    std::vector<std::uint32_t> holders;  // see CatchBoxes::holders_before
    std::uint64_t holders_work = 0, holders_passed = 0;
    bool has_later = false;  // made only for a rule with out entries, the only kind that asks
    std::vector<std::uint32_t> later;
    std::uint64_t later_work = 0, later_passed = 0;
  };

  // The queries of rules [first, last), side by side.
  void prepare(std::size_t first, std::size_t last) {
    prepared_first_ = first;
    prepared_.resize(last - first);
    parallel_for(last - first, threads_, [&](std::size_t i) {
      poll_interrupt();
      const std::size_t r = first + i;
      Prepared& p = prepared_[i];
      p = {};
      const RuleInHand hand(rules_.rule(r), rules_.number(r));
      const Box widest = hand.widest();
      catch_.holders_before(widest, r, p.holders, p.holders_work, p.holders_passed);
      const auto has_out = [](const FormChoices& choices) {
        return std::any_of(choices.begin(), choices.end(),
                           [](const PortForms& f) { return f.complement_parts != 0; });
      };
      if (has_out(hand.source_choices) || has_out(hand.destination_choices)) {
        p.has_later = true;
        later_rules(widest, r, p.later, p.later_work, p.later_passed);
      }
    });
  }

  Prepared* prepared(std::size_t r) {
    if (r < prepared_first_ || r >= prepared_first_ + prepared_.size()) return nullptr;
    return &prepared_[r - prepared_first_];
  }

  // The catch boxes that may hold some of the rule's entries (nearby_), all of which lie in its
  // widest box.
  void find_nearby(const RuleInHand& hand, std::size_t r) {
    if (const Prepared* const p = prepared(r)) {
      work_ += p->holders_work;
      catch_.count_passed_over(p->holders_passed);
      catch_.meeting_among(hand.widest(), p->holders, nearby_);
      return;
    }
    catch_.meeting_before(hand.widest(), r, work_, nearby_);
  }

  // The later rules that meet `widest`, sorted, with the query's work and the rules it passed
  // over.
  void later_rules(const Box& widest, std::size_t r, std::vector<std::uint32_t>& later,
                   std::uint64_t& work, std::uint64_t& passed) const {
    later.clear();
    work += index::kQueryWork;
    rules_.meeting()->candidates(
        widest,
        [&](std::uint32_t t) {
          ++work;
          if (t > r && index::meets(widest, rules_.rule(t))) later.push_back(t);
        },
        passed);
    std::sort(later.begin(), later.end());
  }

  // The later rules that meet rule r's widest box (later_), which hold all that the rule's out
  // entries meet: found when its first out entry is resolved, since most rules of a large set
  // (exact or wildcard ports) have no out entries and need none.
  void find_later(const Box& widest, std::size_t r) {
    if (later_found_for_ == r) return;
    later_found_for_ = r;
    std::uint64_t passed = 0;
    if (Prepared* const p = prepared(r); p != nullptr && p->has_later) {
      later_.swap(p->later);
      work_ += p->later_work;
      passed = p->later_passed;
    } else {
      later_rules(widest, r, later_, work_, passed);
    }
    rules_.meeting()->count_passed_over(passed);
  }

  // The forms with the fewest entries that packets reach; both ports direct are counted first.
  Chosen choose(RuleInHand& hand, std::size_t r) {
    const std::uint64_t direct = hand.direct().entries();
    const auto settle = [&](const Box& e) {
      return caught_nearby(e) ? Resolution::dropped_entry() : resolve(hand.widest(), e, r, direct);
    };
    const RuleForms first = hand.direct();
    return choose_forms(
        hand, reached_in_entries(hand.rule, first.source, first.destination),
        // Dropped entries make the unresolved count no bound: every form with an out entry is
        // counted.
        [](const PortForms& s, const PortForms& d, std::uint64_t) {
          return s.complement_parts != 0 || d.complement_parts != 0;
        },
        [&](const PortForms& s, const PortForms& d) {
          const std::uint64_t in = reached_in_entries(hand.rule, s, d);
          return in + hand.out_entries(s, d, settle);
        },
        [&](const PortForms& s, const PortForms& d) { return hand.resolves_later_rules(s, d); });
  }

  // The in entries of forms `s` and `d` that no earlier catch box holds.
  std::uint64_t reached_in_entries(const Rule& rule, const PortForms& s, const PortForms& d) {
    if (nearby_.empty()) return s.in * d.in;
    const std::vector<Entry> source_in = port_entries(rule.source, s.complement_parts).in;
    const std::vector<Entry> destination_in = port_entries(rule.destination, d.complement_parts).in;
    std::uint64_t reached = 0;
    Box box = index::box_of(rule);
    for (const Entry& a : source_in) {
      box.source = block_range(a);
      for (const Entry& b : destination_in) {
        box.destination = block_range(b);
        work_ += nearby_.size();
        reached += std::none_of(nearby_.begin(), nearby_.end(),
                                [&](const Box& c) { return index::holds_box(c, box); });
      }
    }
    return reached;
  }

  // Out entry `e` of rule r (whose widest box is `widest`) against the later rules it meets, in
  // order, up to the first that holds it, leaving out resolvers that earlier rules settle; it stops
  // at `cap` entries counted (net of those taken over), where the form cannot win and its
  // resolution is not needed: with its in entries it costs more than `cap` then.
  Resolution resolve(const Box& widest, const Box& e, std::size_t r, std::uint64_t cap) {
    find_later(widest, r);
    // What every catch box of the rule holds: the out entry's block on its port, the rule's own
    // range on the other.
    Box caught = e;
    const Rule& rule = rules_.rule(r);
    if (index::holds(e.source, widest.source)) caught.source = rule.source;
    if (index::holds(e.destination, widest.destination)) caught.destination = rule.destination;
    Resolution resolution;
    work_ += later_.size();
    for (const std::uint32_t t : later_) {
      poll_interrupt();
      const Rule& later = rules_.rule(t);
      if (!index::meets(e, later)) continue;
      if (rules_.ends(resolution, e, t, later)) break;
      const Box meet = index::meet(e, later);
      if (settled(resolution, meet, r)) continue;
      const std::uint64_t before = resolution.entries;
      rules_.add_resolver(resolution, t, meet);
      if (index::holds_box(caught, later)) {
        resolution.taken_over +=
            std::min(resolution.entries - before,
                     best_rule_forms(later.source, later.destination).entries());
      }
      if (resolution.net_entries() >= cap) {
        resolution.cut_short = true;
        break;
      }
    }
    return resolution;
  }

  // Whether an earlier resolver of the same out entry, or the catch box of a rule before r, holds
  // `meet`.
  bool settled(const Resolution& resolution, const Box& meet, std::size_t r) {
    for (const std::uint32_t earlier : resolution.resolvers) {
      if (index::holds_box(rules_.rule(earlier), meet)) return true;
    }
    return catch_.caught_before(meet, r, work_);
  }

  // Whether the catch box of a rule before this one holds `e`, which has the rule's addresses (so
  // such a box is among nearby_).
  bool caught_nearby(const Box& e) {
    work_ += nearby_.size();
    return std::any_of(nearby_.begin(), nearby_.end(),
                       [&](const Box& c) { return index::holds_box(c, e); });
  }

  // The rule's addresses, protocol and flags, and per port the hull of its `in` blocks, which is
  // their union (a range's in blocks are its direct parts and the blocks of its complemented
  // parts, which meet end to end); the rule's own ranges should that ever not hold.
  static Box catch_box(const Rule& rule, const std::array<std::uint32_t, 2>& complement) {
    Box box = index::box_of(rule);
    for (std::size_t port = 0; port < 2; ++port) {
      const std::vector<Entry> in =
          port_entries(port == 0 ? rule.source : rule.destination, complement[port]).in;
      PortRange hull = block_range(in.front());
      std::uint64_t covered = 0;
      for (const Entry& entry : in) {
        const PortRange block = block_range(entry);
        hull = {std::min(hull.low, block.low), std::max(hull.high, block.high)};
        covered += block.high - block.low + 1;
      }
      if (covered == std::uint64_t{hull.high} - hull.low + 1) {
        (port == 0 ? box.source : box.destination) = hull;
      }
    }
    return box;
  }

  const ImageRules<Access>& rules_;
  CatchBoxes<Access> catch_;
  std::vector<Box> nearby_;
  static constexpr std::size_t kNoRule = ~std::size_t{0};
  std::vector<std::uint32_t> later_;
  std::size_t later_found_for_ = kNoRule;  // the place whose later rules later_ holds
  std::uint64_t work_ = 0;
  unsigned threads_;
  std::vector<Prepared> prepared_;  // the queries of the rules from prepared_first_ on
  std::size_t prepared_first_ = 0;
};

}  // namespace splitcoding::choice
