// Stage 1 of the single-lookup compiler, the order, in three steps: collect the pairs of rules
// (overlaps and weights) by one query a rule, build the lists the placing reads, place from the
// back.
#include "ruleset/compile/order.hpp"

#include <array>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "range/prefix.hpp"
#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/resolution.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {
namespace {

using index::Box;

struct Weight {
  std::uint32_t rule;
  std::uint32_t entries;
};

// A list per rule, stored one after another, built rule by rule in rule order.
class Lists {
 public:
  void add(Weight item) { items_.push_back(item); }
  // Closes the list of the next rule.
  void end_list() { start_.push_back(items_.size()); }
  std::size_t size() const { return start_.size() - 1; }
  std::span<const Weight> of(std::size_t owner) const {
    return std::span(items_).subspan(start_[owner], start_[owner + 1] - start_[owner]);
  }

  // The lists turned round: rule x in the list of each rule of its own list, with the same
  // entries, in the order of x.
  Lists transposed() const {
    Lists turned;
    turned.start_.assign(size() + 1, 0);
    for (const Weight& item : items_) ++turned.start_[item.rule + 1];
    std::partial_sum(turned.start_.begin(), turned.start_.end(), turned.start_.begin());
    std::vector<std::size_t> next(turned.start_.begin(), turned.start_.end() - 1);
    turned.items_.resize(items_.size());
    for (std::size_t x = 0; x < size(); ++x) {
      for (const Weight& item : of(x)) {
        turned.items_[next[item.rule]++] = {static_cast<std::uint32_t>(x), item.entries};
      }
    }
    return turned;
  }

 private:
  std::vector<std::size_t> start_{0};
  std::vector<Weight> items_;
};

// Per rule x: the later rules that x overlaps (entries 0), and the rules that meet x's out entries
// without overlapping x, weighted by what x pays if they end up after it.
struct Pairs {
  Lists later_overlaps, pays;
};

// The pairs of every rule, each rule's found by one query; none when the work exceeds `budget`.
std::optional<Pairs> collect_pairs(std::span<const NumberedRule> rules, std::uint64_t budget) {
  using Access = index::SpanAccess<NumberedRule>;
  const Access access{rules};
  const index::MeetingRules<Access> meeting(access);
  std::uint64_t work = 0;
  Pairs pairs;
  std::vector<std::uint32_t> near;
  for (std::size_t x = 0; x < rules.size(); ++x) {
    poll_interrupt();
    const Rule& rule = rules[x].rule;
    const Box box = index::box_of(rule);
    // The rule and its out entries all lie in its addresses with its ports' smallest blocks: one
    // query for that box finds every rule any of them meets.
    Box widest = box;
    widest.source = choice::smallest_block(rule.source);
    widest.destination = choice::smallest_block(rule.destination);
    near.clear();
    work += index::kQueryWork;
    meeting.candidates(widest, [&](std::uint32_t y) {
      ++work;
      if (y != x && index::meets(widest, rules[y].rule)) near.push_back(y);
    });
    for (const std::uint32_t y : near) {
      if (y > x && index::meets(box, rules[y].rule)) pairs.later_overlaps.add({y, 0});
    }
    pairs.later_overlaps.end_list();
    const RuleForms forms = best_rule_forms(rule.source, rule.destination);
    const std::array<std::uint32_t, 2> complement{forms.source.complement_parts,
                                                  forms.destination.complement_parts};
    for (std::size_t port = 0; port < 2; ++port) {
      if (complement[port] == 0) continue;
      for (const Entry& out :
           port_entries(port == 0 ? rule.source : rule.destination, complement[port]).out) {
        Box e = widest;
        (port == 0 ? e.source : e.destination) = choice::block_range(out);
        work += near.size();
        for (const std::uint32_t y : near) {
          const Rule& other = rules[y].rule;
          if (!index::meets(e, other) || index::meets(box, other)) continue;
          const Box m = index::meet(e, other);
          pairs.pays.add(
              {y, static_cast<std::uint32_t>(
                      prefix::cost(choice::kPortBits, m.source.low, m.source.high) *
                      prefix::cost(choice::kPortBits, m.destination.low, m.destination.high))});
        }
      }
    }
    pairs.pays.end_list();
    if (work + meeting.passed_over() > budget) return std::nullopt;
  }
  return pairs;
}

// What the placing reads: per rule the earlier rules that overlap it, the rules it pays for and
// those that pay for it, how many later rules it overlaps that are not placed yet, and its
// balance (what it pays less what is paid for it).
struct PlacingLists {
  Lists earlier, pays, paid_for;
  std::vector<std::uint32_t> later_overlaps;
  std::vector<std::int64_t> balance;
};

PlacingLists build_lists(Pairs pairs) {
  const std::size_t n = pairs.pays.size();
  PlacingLists lists;
  lists.later_overlaps.resize(n);
  for (std::size_t x = 0; x < n; ++x) {
    lists.later_overlaps[x] = static_cast<std::uint32_t>(pairs.later_overlaps.of(x).size());
  }
  lists.earlier = pairs.later_overlaps.transposed();
  pairs.later_overlaps = {};
  lists.balance.assign(n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (const Weight& w : pairs.pays.of(x)) {
      lists.balance[x] += w.entries;
      lists.balance[w.rule] -= w.entries;
    }
  }
  lists.paid_for = pairs.pays.transposed();
  lists.pays = std::move(pairs.pays);
  return lists;
}

// From the back: the available rule with the largest balance, the later one on a tie.
std::vector<std::uint32_t> place_from_back(PlacingLists lists) {
  const std::size_t n = lists.balance.size();
  std::vector<std::uint32_t>& later_overlaps = lists.later_overlaps;
  std::vector<std::int64_t>& balance = lists.balance;
  std::set<std::pair<std::int64_t, std::uint32_t>> available;
  for (std::uint32_t x = 0; x < n; ++x) {
    if (later_overlaps[x] == 0) available.insert({balance[x], x});
  }
  std::vector<bool> placed(n, false);
  const auto change = [&](std::uint32_t y, std::int64_t by) {
    if (placed[y]) return;
    if (later_overlaps[y] == 0) available.erase({balance[y], y});
    balance[y] += by;
    if (later_overlaps[y] == 0) available.insert({balance[y], y});
  };
  std::vector<std::uint32_t> order(n);
  for (std::size_t place = n; place-- > 0;) {
    poll_interrupt();
    const auto last = std::prev(available.end());
    const std::uint32_t x = last->second;
    available.erase(last);
    placed[x] = true;
    order[place] = x;
    // x pays nothing now, so the rules it would have paid for no longer count against them;
    // those that pay for x pay it whatever comes next, so going last gains them that much less.
    for (const Weight& w : lists.pays.of(x)) change(w.rule, w.entries);
    for (const Weight& w : lists.paid_for.of(x)) {
      change(w.rule, -static_cast<std::int64_t>(w.entries));
    }
    for (const Weight& e : lists.earlier.of(x)) {
      if (--later_overlaps[e.rule] == 0) available.insert({balance[e.rule], e.rule});
    }
  }
  return order;
}

}  // namespace

RuleOrder compiled_order(std::span<const NumberedRule> rules, std::uint64_t budget) {
  std::optional<Pairs> pairs = collect_pairs(rules, budget);
  if (!pairs) {
    RuleOrder file_order{std::vector<std::uint32_t>(rules.size()), true};
    std::iota(file_order.rules.begin(), file_order.rules.end(), std::uint32_t{0});
    return file_order;
  }
  return {place_from_back(build_lists(std::move(*pairs))), false};
}

}  // namespace splitcoding
