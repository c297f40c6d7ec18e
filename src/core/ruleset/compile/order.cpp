#include "ruleset/compile/order.hpp"

#include <numeric>
#include <set>
#include <utility>

#include "range/prefix.hpp"
#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/resolution.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {
namespace {

using index::Box;

// The rules found by the queries are kept for the second visit up to this many a rule.
constexpr std::size_t kKeptPerRule = 64;

struct Weight {
  std::uint32_t rule;
  std::uint32_t entries;
};

// Lists per rule, stored one after another.
class Lists {
 public:
  explicit Lists(std::size_t count) : start_(count + 1, 0) {}
  void count(std::size_t owner) { ++start_[owner + 1]; }
  void finish_counting() {
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    next_.assign(start_.begin(), start_.end() - 1);
    items_.resize(start_.back());
  }
  void add(std::size_t owner, Weight item) { items_[next_[owner]++] = item; }
  std::span<const Weight> of(std::size_t owner) const {
    return std::span(items_).subspan(start_[owner], start_[owner + 1] - start_[owner]);
  }

 private:
  std::vector<std::size_t> start_, next_;
  std::vector<Weight> items_;
};

}  // namespace

RuleOrder compiled_order(std::span<const NumberedRule> rules, std::uint64_t budget) {
  const std::size_t n = rules.size();
  RuleOrder order;
  order.rules.resize(n);
  std::iota(order.rules.begin(), order.rules.end(), std::uint32_t{0});
  using Access = index::SpanAccess<NumberedRule>;
  const Access access{rules};
  const index::MeetingRules<Access> meeting(access);
  std::uint64_t work = 0;

  // The pairs: (x, y) overlapping with x before y, and the weights of x's out entries on y. They
  // are visited twice, once to count and once to fill, so that the lists take their size only;
  // the rules each query found are kept for the second visit while they take little room.
  std::vector<std::uint32_t> later_overlaps(n, 0);
  Lists earlier(n), pays(n), paid_for(n);
  std::vector<std::uint32_t> near, found;
  std::vector<std::uint64_t> found_start{0};
  const auto visit_pairs = [&](const auto& overlap, const auto& weight, bool again) {
    for (std::size_t x = 0; x < n; ++x) {
      poll_interrupt();
      const Rule& rule = rules[x].rule;
      const Box box = index::box_of(rule);
      const std::array<PortRange, 2> blocks{choice::smallest_block(rule.source),
                                            choice::smallest_block(rule.destination)};
      // The rule and its out entries all lie in its addresses with its ports' smallest blocks: one
      // query for that box finds every rule any of them meets.
      Box widest = box;
      widest.source = blocks[0];
      widest.destination = blocks[1];
      near.clear();
      if (again && found_start.size() == n + 1) {
        near.assign(found.begin() + static_cast<std::ptrdiff_t>(found_start[x]),
                    found.begin() + static_cast<std::ptrdiff_t>(found_start[x + 1]));
      } else {
        work += index::kQueryWork;
        meeting.candidates(widest, [&](std::uint32_t y) {
          ++work;
          if (y != x && index::meets(widest, rules[y].rule)) near.push_back(y);
        });
      }
      if (!again && found_start.size() == x + 1) {
        if (found.size() + near.size() > kKeptPerRule * n) {
          std::vector<std::uint32_t>().swap(found);
          found_start = {};
        } else {
          found.insert(found.end(), near.begin(), near.end());
          found_start.push_back(found.size());
        }
      }
      for (const std::uint32_t y : near) {
        if (y > x && index::meets(box, rules[y].rule)) overlap(x, y);
      }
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
            weight(x, y,
                   static_cast<std::uint32_t>(
                       prefix::cost(choice::kPortBits, m.source.low, m.source.high) *
                       prefix::cost(choice::kPortBits, m.destination.low, m.destination.high)));
          }
        }
      }
      if (work + meeting.passed_over() > budget) return false;
    }
    return true;
  };
  const bool counted = visit_pairs(
      [&](std::size_t x, std::uint32_t y) {
        ++later_overlaps[x];
        earlier.count(y);
      },
      [&](std::size_t x, std::uint32_t y, std::uint32_t) {
        pays.count(x);
        paid_for.count(y);
      },
      false);
  if (!counted) {
    order.out_of_budget = true;
    return order;
  }
  earlier.finish_counting();
  pays.finish_counting();
  paid_for.finish_counting();
  std::vector<std::int64_t> balance(n, 0);
  work = 0;
  visit_pairs(
      [&](std::size_t x, std::uint32_t y) {
        earlier.add(y, {static_cast<std::uint32_t>(x), 0});
      },
      [&](std::size_t x, std::uint32_t y, std::uint32_t w) {
        pays.add(x, {y, w});
        paid_for.add(y, {static_cast<std::uint32_t>(x), w});
        balance[x] += w;
        balance[y] -= w;
      },
      true);
  std::vector<std::uint32_t>().swap(found);

  // From the back: the available rule with the largest balance, the later one on a tie.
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
  for (std::size_t place = n; place-- > 0;) {
    poll_interrupt();
    const auto last = std::prev(available.end());
    const std::uint32_t x = last->second;
    available.erase(last);
    placed[x] = true;
    order.rules[place] = x;
    // x pays nothing now, so the rules it would have paid for no longer count against them;
    // those that pay for x pay it whatever comes next, so going last gains them that much less.
    for (const Weight& w : pays.of(x)) change(w.rule, w.entries);
    for (const Weight& w : paid_for.of(x)) change(w.rule, -static_cast<std::int64_t>(w.entries));
    for (const Weight& e : earlier.of(x)) {
      if (--later_overlaps[e.rule] == 0) available.insert({balance[e.rule], e.rule});
    }
  }
  return order;
}

bool keeps_overlapping_pairs(std::span<const NumberedRule> rules,
                             std::span<const std::uint32_t> order) {
  std::vector<std::size_t> place(rules.size());
  for (std::size_t p = 0; p < order.size(); ++p) place[order[p]] = p;
  for (std::size_t x = 0; x < rules.size(); ++x) {
    for (std::size_t y = x + 1; y < rules.size(); ++y) {
      if (index::meets(index::box_of(rules[x].rule), rules[y].rule) && place[x] > place[y]) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace splitcoding
