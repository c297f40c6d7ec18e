// The greedy assignment of range checkers, on an example. Three rules, prefix covers in brackets:
//
//   1. source 1-6 [4]   destination 80 [1]           4 x 1 =  4 entries
//   2. source 1-6 [4]   destination 1024-65535 [6]   4 x 6 = 24
//   3. source any [1]   destination 1024-65535 [6]   1 x 6 =  6, 34 in all
//
// A checker on a range makes that field of each rule holding it take one entry. The saving of a
// (field, range) is, over the rules holding it, (its cover - 1) times the rule's entries on the
// other field: source 1-6 saves 3 x 1 + 3 x 6 = 21, destination 1024-65535 saves 5 x 4 + 5 x 1 =
// 25; destination 80 takes one entry already and is no candidate. Each step takes the largest
// saving (ties: source first, then the lower low end, then the lower high end):
//
//   checker 0: destination 1024-65535, 34 - 25 = 9 entries. Rule 2's destination now takes one
//              entry, so what source 1-6 saves on rule 2 drops from 3 x 6 to 3 x 1: by
//              (4 - 1) x (6 - 1) = 15, to 6. Only the rules of the chosen range are touched.
//   checker 1: source 1-6, 9 - 6 = 3 entries, one per rule.
//   checker 2: none; no range saves an entry, so the assignment stops short of K.
//
// The savings live in a max-heap that is never searched: a changed saving is pushed again, and an
// entry popped whose saving is no longer its range's is dropped. Savings only fall, so the live
// entry of a range is always in the heap below its stale ones. Each rule changes a saving at most
// twice (once per field), so the work is O((rules + ranges) log ranges) for any K.
#include "ruleset/images/range_checkers.hpp"

#include <algorithm>
#include <queue>
#include <stdexcept>
#include <string>

#include "range/prefix.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

std::uint32_t range_key(PortRange range) {
  return range.low << 16 | range.high;
}

std::uint64_t field_key(PortField field, PortRange range) {
  return std::uint64_t{field == PortField::source_port ? 0u : 1u} << 32 | range_key(range);
}

std::uint64_t prefix_cover(PortRange range) {
  return prefix::cost(16, range.low, range.high);
}

// A (field, range) that takes more than one entry, so a checker could save some.
struct Candidate {
  PortField field;
  PortRange range;
  std::uint64_t cover;   // its prefix entries
  std::uint64_t saving;  // given the checkers chosen so far
  bool chosen;
};

// The tie rule over candidates of equal saving: source first, lower low, lower high.
bool ahead_on_tie(const Candidate& a, const Candidate& b) {
  if (a.field != b.field) return a.field == PortField::source_port;
  if (a.range.low != b.range.low) return a.range.low < b.range.low;
  return a.range.high < b.range.high;
}

void check_checkers(int checkers) {
  RuleOptions options;
  options.range_checkers = checkers;
  check_rule_options(options);
}

PortRange checked_range(std::uint32_t low, std::uint32_t high) {
  if (low > high || high > 65535) {
    throw std::invalid_argument("the port range [" + std::to_string(low) + ", " +
                                std::to_string(high) + "] is not within 0 to 65535");
  }
  return {low, high};
}

PortPairTally tally_of(std::span<const RulePorts> rules) {
  PortPairTally tally;
  for (const RulePorts& rule : rules) {
    tally.add(checked_range(rule.source_low, rule.source_high),
              checked_range(rule.destination_low, rule.destination_high));
  }
  return tally;
}

}  // namespace

void PortPairTally::add(PortRange source, PortRange destination, std::uint64_t rules) {
  rules_[std::uint64_t{range_key(source)} << 32 | range_key(destination)] += rules;
}

std::vector<PortPairTally::Pair> PortPairTally::pairs() const {
  std::vector<Pair> pairs;
  pairs.reserve(rules_.size());
  const auto range = [](std::uint32_t key) { return PortRange{key >> 16, key & 0xffff}; };
  for (const auto& [key, rules] : rules_) {
    pairs.push_back({range(static_cast<std::uint32_t>(key >> 32)),
                     range(static_cast<std::uint32_t>(key)), rules});
  }
  return pairs;
}

CheckerAssignment assign_checkers(const PortPairTally& tally, int checkers) {
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  CheckerAssignment result;
  std::vector<Candidate> candidates;
  std::unordered_map<std::uint64_t, std::uint32_t> index;  // field_key -> candidate
  const auto candidate_of = [&](PortField field, PortRange range) {
    const std::uint64_t cover = prefix_cover(range);
    if (cover == 1) return kNone;
    const auto [found, added] =
        index.try_emplace(field_key(field, range), static_cast<std::uint32_t>(candidates.size()));
    if (added) candidates.push_back({field, range, cover, 0, false});
    return found->second;
  };
  // Each pair of ranges, by candidate, with the rules that hold it.
  struct Holding {
    std::uint32_t source, destination;  // candidates, kNone for a one-entry range
    std::uint64_t source_cover, destination_cover, rules;
  };
  std::vector<Holding> holdings;
  for (const PortPairTally::Pair& pair : tally.pairs()) {
    const Holding h{candidate_of(PortField::source_port, pair.source),
                    candidate_of(PortField::destination_port, pair.destination),
                    prefix_cover(pair.source), prefix_cover(pair.destination), pair.rules};
    result.entries += h.rules * h.source_cover * h.destination_cover;
    if (h.source != kNone) {
      candidates[h.source].saving += h.rules * (h.source_cover - 1) * h.destination_cover;
    }
    if (h.destination != kNone) {
      candidates[h.destination].saving += h.rules * (h.destination_cover - 1) * h.source_cover;
    }
    if (h.source != kNone || h.destination != kNone) holdings.push_back(h);
  }
  // The holdings of each candidate, grouped (counting sort by candidate).
  std::vector<std::uint32_t> first(candidates.size() + 1, 0);
  for (const Holding& h : holdings) {
    for (const std::uint32_t c : {h.source, h.destination}) {
      if (c != kNone) ++first[c + 1];
    }
  }
  for (std::size_t c = 0; c < candidates.size(); ++c) first[c + 1] += first[c];
  std::vector<std::uint32_t> held(first.back());
  {
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::uint32_t i = 0; i < holdings.size(); ++i) {
      for (const std::uint32_t c : {holdings[i].source, holdings[i].destination}) {
        if (c != kNone) held[next[c]++] = i;
      }
    }
  }

  struct Offer {
    std::uint64_t saving;
    std::uint32_t candidate;
  };
  // The top of the heap is the largest saving, ties by ahead_on_tie.
  const auto below = [&candidates](const Offer& a, const Offer& b) {
    if (a.saving != b.saving) return a.saving < b.saving;
    return ahead_on_tie(candidates[b.candidate], candidates[a.candidate]);
  };
  std::priority_queue<Offer, std::vector<Offer>, decltype(below)> offers(below);
  for (std::uint32_t c = 0; c < candidates.size(); ++c) offers.push({candidates[c].saving, c});

  while (result.checkers.size() < static_cast<std::size_t>(checkers) && !offers.empty()) {
    const Offer offer = offers.top();
    offers.pop();
    Candidate& chosen = candidates[offer.candidate];
    if (chosen.chosen || offer.saving != chosen.saving) continue;  // stale
    if (offer.saving == 0) break;
    chosen.chosen = true;
    result.checkers.push_back({chosen.field, chosen.range.low, chosen.range.high});
    result.entries -= chosen.saving;
    // This field of the chosen range's rules now takes one entry instead of `cover`, so a checker
    // on their other field would save less by (cover - 1) for each entry it removes.
    for (std::uint32_t i = first[offer.candidate]; i < first[offer.candidate + 1]; ++i) {
      const Holding& h = holdings[held[i]];
      const bool source = h.source == offer.candidate;
      const std::uint32_t other = source ? h.destination : h.source;
      if (other == kNone || candidates[other].chosen) continue;
      const std::uint64_t this_cover = source ? h.source_cover : h.destination_cover;
      const std::uint64_t other_cover = source ? h.destination_cover : h.source_cover;
      candidates[other].saving -= h.rules * (this_cover - 1) * (other_cover - 1);
      offers.push({candidates[other].saving, other});
    }
  }
  return result;
}

CheckerIndex::CheckerIndex(std::span<const RangeChecker> checkers) {
  for (std::uint32_t c = 0; c < checkers.size(); ++c) {
    bit_.try_emplace(field_key(checkers[c].field, {checkers[c].low, checkers[c].high}), c);
  }
}

std::optional<std::uint32_t> CheckerIndex::find(PortField field, PortRange range) const {
  const auto found = bit_.find(field_key(field, range));
  if (found == bit_.end()) return std::nullopt;
  return found->second;
}

std::vector<ImageEntry> checker_entries(const Rule& rule, const CheckerIndex& checkers,
                                        std::uint64_t number) {
  check_rule_fields(rule);
  struct FieldEntry {
    Ternary port;
    std::uint64_t checker_bit;
  };
  const auto field_entries = [&checkers](PortField field, PortRange range) {
    std::vector<FieldEntry> entries;
    if (const std::optional<std::uint32_t> c = checkers.find(field, range)) {
      entries.push_back({{0, 0}, std::uint64_t{1} << *c});
    } else {
      for (const Entry& entry : prefix::entries(16, range.low, range.high)) {
        entries.push_back(
            {{static_cast<std::uint32_t>(entry.value), static_cast<std::uint32_t>(entry.mask)}, 0});
      }
    }
    return entries;
  };
  const std::vector<FieldEntry> source = field_entries(PortField::source_port, rule.source);
  const std::vector<FieldEntry> destination =
      field_entries(PortField::destination_port, rule.destination);
  std::vector<ImageEntry> entries;
  entries.reserve(source.size() * destination.size());
  for (const FieldEntry& s : source) {
    for (const FieldEntry& d : destination) {
      const std::uint64_t bits = s.checker_bit | d.checker_bit;
      ImageEntry entry = rule_entry(rule, number, Action::in, s.port, d.port);
      entry.checker_value = entry.checker_mask = bits;
      entries.push_back(entry);
    }
  }
  return entries;
}

std::vector<RangeChecker> assign_range_checkers(std::span<const RulePorts> rules, int checkers) {
  check_checkers(checkers);
  return assign_checkers(tally_of(rules), checkers).checkers;
}

std::uint64_t checker_rule_entries(std::span<const RulePorts> rules,
                                   std::span<const RangeChecker> checkers) {
  for (const RangeChecker& checker : checkers) {
    port_field_name(checker.field);
    checked_range(checker.low, checker.high);
  }
  const CheckerIndex index(checkers);
  const auto entries = [&index](PortField field, PortRange range) {
    return index.find(field, range) ? std::uint64_t{1} : prefix_cover(range);
  };
  std::uint64_t total = 0;
  for (const RulePorts& rule : rules) {
    total += entries(PortField::source_port, checked_range(rule.source_low, rule.source_high)) *
             entries(PortField::destination_port,
                     checked_range(rule.destination_low, rule.destination_high));
  }
  return total;
}

}  // namespace splitcoding
