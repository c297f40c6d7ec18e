// Stage 1 of the single-lookup compiler, the order, in three steps: collect the pairs of rules
// (overlaps and weights) by one query a rule, build the lists the placing reads, place from the
// back.
#include "ruleset/compile/order.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "range/prefix.hpp"
#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/ascending_lists.hpp"
#include "ruleset/compile/parallel.hpp"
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

// A list per rule, built rule by rule in rule order (each list whole at once), in blocks that
// are never moved: growing never holds two copies, and the blocks hold hardly more than the
// items. The pairs of large overlapping sets run to hundreds of millions, so this is most of the
// stage's memory.
template <class Item>
class Lists {
 public:
  // Appends the list of the next rule.
  void add_list(std::span<const Item> items) {
    std::copy(items.begin(), items.end(), add_unwritten_list(items.size()));
  }
  // Appends the lists of the next `sizes.size()` rules, one after another in `items`, which
  // becomes a block of its own: lists found elsewhere (on other threads) are not copied again.
  void add_lists(std::vector<Item>&& items, std::span<const std::uint32_t> sizes) {
    const Item* next = items.data();
    for (const std::uint32_t size : sizes) {
      first_.push_back(next);
      size_.push_back(size);
      next += size;
      items_ += size;
    }
    adopted_.push_back(std::move(items));  // moved, its items stay where they are
  }
  // Appends a list of `size` items for the next rule, to be written through the pointer returned
  // (the blocks never move, so it stays good).
  Item* add_unwritten_list(std::size_t size) {
    if (size > room_) {
      const std::size_t block = std::max(kBlock, size);
      blocks_.push_back(std::make_unique_for_overwrite<Item[]>(block));
      next_ = blocks_.back().get();
      room_ = block;
    }
    Item* const list = next_;
    first_.push_back(list);
    size_.push_back(static_cast<std::uint32_t>(size));
    next_ += size;
    room_ -= size;
    items_ += size;
    return list;
  }
  std::size_t size() const { return first_.size(); }
  std::size_t items() const { return items_; }
  std::span<const Item> of(std::size_t owner) const { return {first_[owner], size_[owner]}; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 18;  // items
  std::vector<std::unique_ptr<Item[]>> blocks_;
  std::vector<std::vector<Item>> adopted_;
  std::vector<const Item*> first_;
  std::vector<std::uint32_t> size_;
  Item* next_ = nullptr;
  std::size_t room_ = 0, items_ = 0;
};

// The lists turned round: per rule y, the owners x of the lists y is in (in the order of x), with
// the same entries; counted first, so that they take their own size, and written in place (the
// pairs run to hundreds of millions: no copy of them beside the two lists).
Lists<Weight> transposed(const Lists<Weight>& lists) {
  const std::size_t n = lists.size();
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (const Weight& item : lists.of(x)) ++count[item.rule];
  }
  Lists<Weight> turned;
  std::vector<Weight*> next(n);
  for (std::size_t y = 0; y < n; ++y) next[y] = turned.add_unwritten_list(count[y]);
  for (std::size_t x = 0; x < n; ++x) {
    for (const Weight& item : lists.of(x)) {
      *next[item.rule]++ = {static_cast<std::uint32_t>(x), item.entries};
    }
  }
  return turned;
}

// Whether the rule meets the box on every field but the ports (index::meets without them).
bool meets_but_ports(const Box& box, const Rule& rule) {
  using index::overlaps;
  return overlaps(box.source_ip, rule.source_ip) &&
         overlaps(box.destination_ip, rule.destination_ip) &&
         overlaps(box.protocol, rule.protocol) && overlaps(box.flags, rule.flags) &&
         overlaps(box.ct_state, rule.ct_state) &&
         overlaps(box.input_interface, rule.input_interface) &&
         overlaps(box.output_interface, rule.output_interface);
}

// How a candidate of a rule's query meets the rule: not at all, overlapping it, or only in its
// widest box (where the rule's out entries lie).
enum class Meeting : std::uint8_t { none, overlap, widest_only };

// How `other` meets `box`, a rule's box, whose widest box is `widest` (the same but for ports
// that hold the box's).
Meeting meeting_of(const Box& box, const Box& widest, const Rule& other) {
  if (!meets_but_ports(box, other) || !index::overlaps(widest.source, other.source) ||
      !index::overlaps(widest.destination, other.destination)) {
    return Meeting::none;
  }
  return index::overlaps(box.source, other.source) &&
                 index::overlaps(box.destination, other.destination)
             ? Meeting::overlap
             : Meeting::widest_only;
}

// Starts reading a rule (both cache lines it may take), to be checked soon.
void prefetch(const NumberedRule& rule) {
  const auto* const bytes = reinterpret_cast<const char*>(&rule);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + sizeof(NumberedRule) - 1);
}

// Per rule x: the earlier rules that overlap x, how many later rules overlap x, and the rules
// that meet x's out entries without overlapping x, weighted by what x pays if they end up after
// it. Overlapping is symmetric and each rule's query finds every rule that overlaps it, earlier
// or later, so the earlier ones are listed as found and never turned round (the overlaps are
// most of the pairs).
struct Pairs {
  Lists<std::uint8_t> earlier;  // append_ascending's
  std::vector<std::uint32_t> later_overlaps;
  Lists<Weight> pays;
};

// The rules a chunk (the work one thread takes at a time) has; the chunks run in waves (in_waves),
// their work counted after each.
constexpr std::size_t kChunkRules = 32;

// How many candidates ahead of its check a candidate is asked for.
constexpr std::size_t kReadAhead = 8;

// What one chunk of rules found, per rule: its earlier overlaps and weights (one after another,
// with their counts), the work its query and weights took and the rules its query passed over.
struct ChunkPairs {
  std::vector<std::uint32_t> earlier, earlier_sizes;  // as found
  std::vector<std::uint8_t> earlier_written;          // written by append_ascending
  std::vector<std::uint32_t> earlier_written_sizes;
  std::vector<Weight> pays;
  std::vector<std::uint32_t> pays_sizes;
  std::vector<std::uint64_t> work, passed;
};

// The pairs of the rules, each rule's found by one query, from the first on as far as `budget`
// lets them be found: the rules [0, finished) have their lists, and their pairs among themselves
// are all there (a rule's earlier overlaps are all before it). The queries, over an index that is
// finished, run on up to `threads` threads; their work is counted in the rules' order, so where
// the budget runs out is the same for every count.
std::size_t collect_pairs(std::span<const NumberedRule> rules, std::uint64_t budget, Pairs& pairs,
                          unsigned threads) {
  using Access = index::SpanAccess<NumberedRule>;
  const Access access{rules};
  const index::MeetingRules<Access> meeting(access);
  pairs.later_overlaps.assign(rules.size(), 0);

  const auto collect_chunk = [&](std::size_t first_rule, std::size_t last_rule, ChunkPairs& chunk) {
    chunk = {};
    std::vector<std::uint32_t> near;
    std::vector<Weight> pays;
    std::array<std::vector<PortRange>, 2> out_blocks;
    DistinctSort ascending;
    std::vector<std::uint32_t> visited;
    for (std::size_t x = first_rule; x < last_rule; ++x) {
      poll_interrupt();
      std::uint64_t work = 0, passed = 0;
      const Rule& rule = rules[x].rule;
      const Box box = index::box_of(rule);
      const RuleForms forms = best_rule_forms(rule.source, rule.destination);
      const std::array<std::uint32_t, 2> complement{forms.source.complement_parts,
                                                    forms.destination.complement_parts};
      // Per port, the out entries' blocks in port order (they are disjoint).
      for (std::size_t port = 0; port < 2; ++port) {
        out_blocks[port].clear();
        if (complement[port] == 0) continue;
        for (const Entry& out :
             port_entries(port == 0 ? rule.source : rule.destination, complement[port]).out) {
          out_blocks[port].push_back(choice::block_range(out));
        }
        std::sort(out_blocks[port].begin(), out_blocks[port].end(),
                  [](PortRange a, PortRange b) { return a.low < b.low; });
      }
      // The rule and its out entries all lie in its addresses with its ports' smallest blocks:
      // one query for that box finds every rule any of them meets. A rule without out entries
      // needs only the rules it overlaps, which a query for the rule itself finds.
      const bool has_out = complement[0] != 0 || complement[1] != 0;
      Box widest = box;
      if (has_out) {
        widest.source = choice::smallest_block(rule.source);
        widest.destination = choice::smallest_block(rule.destination);
      }
      near.clear();
      work += index::kQueryWork;
      const std::size_t earlier_before = chunk.earlier.size();
      // The widest box is the rule's but for its ports, which hold the rule's: a candidate is
      // read once, its other fields checked once, and its ports decide between an overlap and
      // a rule that meets only the out entries (kept in `near` for their weights).
      visited.clear();
      meeting.candidates(
          widest,
          [&](std::uint32_t y) {
            ++work;
            // A later rule matters only where it meets an out entry: its overlap with x is
            // counted from its own earlier overlaps. So a rule without out entries checks only
            // the earlier rules, half of the candidates of an overlapping set.
            if (y != x && (has_out || y < x)) visited.push_back(y);
          },
          passed);
      // The candidates come from all over the rules, and checking one was mostly waiting for it
      // to be read. Checked in rule order, they are read from front to back, each asked for a few
      // candidates ahead so that the reads overlap instead of waiting one after another; and the
      // earlier overlaps and the weights come out in rule order, as their lists keep them.
      ascending.sort(visited);
      for (std::size_t i = 0; i < visited.size(); ++i) {
        if (i + kReadAhead < visited.size()) prefetch(rules[visited[i + kReadAhead]]);
        const std::uint32_t y = visited[i];
        switch (meeting_of(box, widest, rules[y].rule)) {
          case Meeting::none:
            break;
          case Meeting::overlap:
            if (y < x) chunk.earlier.push_back(y);
            break;
          case Meeting::widest_only:
            near.push_back(y);
            break;
        }
      }
      pays.clear();
      for (const std::uint32_t y : near) {
        const Rule& other = rules[y].rule;
        // y meets the widest box, so it meets an out entry of a port exactly where its range on
        // that port meets the entry's block: those blocks are found by a search, not a scan.
        for (std::size_t port = 0; port < 2; ++port) {
          const std::vector<PortRange>& blocks = out_blocks[port];
          const PortRange range = port == 0 ? other.source : other.destination;
          auto block = std::partition_point(blocks.begin(), blocks.end(),
                                            [&](PortRange b) { return b.high < range.low; });
          for (; block != blocks.end() && block->low <= range.high; ++block) {
            ++work;
            Box e = widest;
            (port == 0 ? e.source : e.destination) = *block;
            const Box m = index::meet(e, other);
            std::uint64_t pays_for_y =
                prefix::cost(choice::kPortBits, m.source.low, m.source.high) *
                prefix::cost(choice::kPortBits, m.destination.low, m.destination.high);
            // A rule y whole in x's catch box (the out entry's block, x's own range on the other
            // port) costs x only what its resolving entries take beyond y's own: they take y's
            // place (see choice.hpp).
            Box caught = e;
            (port == 0 ? caught.destination : caught.source) =
                port == 0 ? rule.destination : rule.source;
            if (index::holds_box(caught, other)) {
              pays_for_y -=
                  std::min(pays_for_y, best_rule_forms(other.source, other.destination).entries());
              if (pays_for_y == 0) continue;
            }
            pays.push_back({y, static_cast<std::uint32_t>(pays_for_y)});
          }
        }
      }
      // Per rule after it, what the rule pays in all; never more than its forms save on its
      // direct ones, since past that the direct forms, which need no resolving, are cheaper.
      const std::uint64_t direct = RuleForms{port_form_choices(rule.source).front(),
                                             port_form_choices(rule.destination).front()}
                                       .entries();
      const std::uint64_t saving = direct - std::min(direct, forms.entries());
      // The weights came in rule order (the candidates were checked so): each rule's are summed.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < pays.size(); ++i) {
        if (kept > 0 && pays[kept - 1].rule == pays[i].rule) {
          pays[kept - 1].entries += pays[i].entries;
        } else {
          pays[kept++] = pays[i];
        }
      }
      pays.resize(kept);
      for (Weight& w : pays) {
        w.entries = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.entries, saving));
      }
      const auto found = std::span(chunk.earlier).subspan(earlier_before);
      const std::size_t written_before = chunk.earlier_written.size();
      append_ascending(chunk.earlier_written, found);
      chunk.earlier_sizes.push_back(static_cast<std::uint32_t>(found.size()));
      chunk.earlier_written_sizes.push_back(
          static_cast<std::uint32_t>(chunk.earlier_written.size() - written_before));
      chunk.pays.insert(chunk.pays.end(), pays.begin(), pays.end());
      chunk.pays_sizes.push_back(static_cast<std::uint32_t>(pays.size()));
      chunk.work.push_back(work);
      chunk.passed.push_back(passed);
    }
    // The lists are kept as they are: room to spare would stay with them.
    chunk.earlier_written.shrink_to_fit();
    chunk.pays.shrink_to_fit();
  };

  std::uint64_t work = 0, passed = 0;
  const std::size_t chunk_count = (rules.size() + kChunkRules - 1) / kChunkRules;
  std::size_t finished_rules = rules.size();
  in_waves<ChunkPairs>(
      chunk_count, threads,
      [&](std::size_t c, ChunkPairs& chunk) {
        const std::size_t first_rule = c * kChunkRules;
        collect_chunk(first_rule, std::min(first_rule + kChunkRules, rules.size()), chunk);
      },
      [&](std::size_t c, ChunkPairs& chunk) {
        // The rule whose pairs take the work over the budget is left out with those after it.
        std::size_t finished = 0;
        for (; finished < chunk.work.size(); ++finished) {
          work += chunk.work[finished];
          passed += chunk.passed[finished];
          if (work + passed / index::kPassedOverShare > budget) break;
        }
        const auto earlier_sizes = std::span(chunk.earlier_sizes).first(finished);
        std::size_t earlier_at = 0;
        for (const std::uint32_t size : earlier_sizes) {
          for (const std::uint32_t y : std::span(chunk.earlier).subspan(earlier_at, size)) {
            ++pairs.later_overlaps[y];
          }
          earlier_at += size;
        }
        chunk.earlier = {};  // counted: only the written lists are kept
        pairs.earlier.add_lists(std::move(chunk.earlier_written),
                                std::span(chunk.earlier_written_sizes).first(finished));
        pairs.pays.add_lists(std::move(chunk.pays), std::span(chunk.pays_sizes).first(finished));
        if (finished == chunk.work.size()) return true;
        finished_rules = c * kChunkRules + finished;
        return false;
      });
  return finished_rules;
}

// What the placing reads: per rule the earlier rules that overlap it, the rules it pays for and
// those that pay for it, how many later rules it overlaps that are not placed yet, and its
// balance (what it pays less what is paid for it).
struct PlacingLists {
  Lists<std::uint8_t> earlier;  // append_ascending's
  Lists<Weight> pays, paid_for;
  std::vector<std::uint32_t> later_overlaps;
  std::vector<std::int64_t> balance;
};

// The lists of the rules [0, finished), which `pairs` has (the pairs with later rules left out).
PlacingLists build_lists(Pairs pairs, std::size_t finished) {
  const std::size_t n = finished;
  if (n < pairs.later_overlaps.size()) {
    pairs.later_overlaps.resize(n);
    Lists<Weight> within;
    std::vector<Weight> kept;
    for (std::size_t x = 0; x < n; ++x) {
      kept.clear();
      for (const Weight& w : pairs.pays.of(x)) {
        if (w.rule < n) kept.push_back(w);
      }
      within.add_list(kept);
    }
    pairs.pays = std::move(within);
  }
  PlacingLists lists;
  lists.balance.assign(n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (const Weight& w : pairs.pays.of(x)) {
      lists.balance[x] += w.entries;
      lists.balance[w.rule] -= w.entries;
    }
  }
  lists.paid_for = transposed(pairs.pays);
  lists.pays = std::move(pairs.pays);
  lists.earlier = std::move(pairs.earlier);
  lists.later_overlaps = std::move(pairs.later_overlaps);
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
    if (available.empty()) {
      // Never so while the overlaps are complete (the last rule not placed is available), but
      // should it be: the rules not placed go ahead in file order. That keeps every overlapping
      // pair in file order, since a placed rule was available, so every later rule overlapping it
      // had been placed.
      for (auto x = static_cast<std::uint32_t>(n); x-- > 0;) {
        if (!placed[x]) order[place--] = x;
      }
      break;
    }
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
    for_each_ascending(lists.earlier.of(x), [&](std::uint32_t e) {
      if (--later_overlaps[e] == 0) available.insert({balance[e], e});
    });
  }
  return order;
}

}  // namespace

RuleOrder compiled_order(std::span<const NumberedRule> rules, std::uint64_t budget,
                         unsigned threads) {
  Pairs pairs;
  const std::size_t finished = collect_pairs(rules, budget, pairs, threads);
  RuleOrder order{place_from_back(build_lists(std::move(pairs), finished)), finished};
  order.rules.resize(rules.size());
  std::iota(order.rules.begin() + static_cast<std::ptrdiff_t>(finished), order.rules.end(),
            static_cast<std::uint32_t>(finished));
  return order;
}

}  // namespace splitcoding
