// The address index, which every stage of the single-lookup compiler queries: the rules (or any
// boxes with prefix addresses) that meet a box, found without a scan over all of them.
//
// Each side (source, destination) sorts the rules by that side's prefix, then the other side's.
// Prefixes are keyed value << 6 | length, so an ancestor comes before its descendants and the
// descendants of a prefix follow it without a gap. A rule meets a box only if, on each side, its
// prefix holds the box's or lies inside it. Say the box is 10.1.0.0/16 -> 172.16.5.0/24: the rules
// whose source holds 10.1/16 are the runs of its ancestors in the source index (10.1/16, 10/8,
// 0/0); within each run the destinations that hold 172.16.5/24 (or lie inside it) are one key
// interval each. The rules whose source lies inside 10.1/16 and whose destination holds the box's
// come the same way from the destination index; those inside on both sides are read off the
// shorter list of descendants. Long runs (more than kSmallRun rules of one prefix: wildcards and
// short prefixes, searched often) keep copies of their rules' other key, ports, protocol and
// flags side by side, so rules that miss the box there are passed over without being read; that
// keeps dense sets (many copies of one set apart only by their flags) from meeting on addresses
// alone. Those copies come in segments by exact protocol, so a query for TCP never reads the UDP
// rules of a run: on 30 overlapping copies of fw1 that cut the rules passed over from 620 to 150
// million.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ruleset/interrupts.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding::index {

inline constexpr std::uint32_t kNone = 0xffffffff;

// What an entry matches: ternary fields, and the ports as intervals (blocks).
struct Box {
  Field source_ip, destination_ip;
  PortRange source, destination;
  Field protocol, flags;
  Field ct_state, input_interface, output_interface;
};

inline Box box_of(const Rule& rule) {
  return {rule.source_ip,   rule.destination_ip,  rule.source,
          rule.destination, rule.protocol,        rule.flags,
          rule.ct_state,    rule.input_interface, rule.output_interface};
}

// The box as a rule (a rule's box, or the meet of two).
inline Rule rule_of(const Box& box) {
  return {box.source_ip, box.destination_ip, box.source,          box.destination,     box.protocol,
          box.flags,     box.ct_state,       box.input_interface, box.output_interface};
}

inline bool holds(Field outer, Field inner) {
  return (outer.mask & ~inner.mask) == 0 && (inner.value & outer.mask) == outer.value;
}

// The values both fields match, for fields that overlap.
inline Field narrower(Field a, Field b) {
  return {a.value | b.value, a.mask | b.mask};
}

inline bool overlaps(PortRange a, PortRange b) {
  return a.low <= b.high && b.low <= a.high;
}

inline bool holds(PortRange outer, PortRange inner) {
  return outer.low <= inner.low && inner.high <= outer.high;
}

inline PortRange intersection(PortRange a, PortRange b) {
  return {std::max(a.low, b.low), std::min(a.high, b.high)};
}

template <class A, class B>
bool meets(const A& e, const B& t) {
  return overlaps(e.source_ip, t.source_ip) && overlaps(e.destination_ip, t.destination_ip) &&
         overlaps(e.source, t.source) && overlaps(e.destination, t.destination) &&
         overlaps(e.protocol, t.protocol) && overlaps(e.flags, t.flags) &&
         overlaps(e.ct_state, t.ct_state) && overlaps(e.input_interface, t.input_interface) &&
         overlaps(e.output_interface, t.output_interface);
}

template <class A, class B>
bool holds_box(const A& t, const B& e) {
  return holds(t.source_ip, e.source_ip) && holds(t.destination_ip, e.destination_ip) &&
         holds(t.source, e.source) && holds(t.destination, e.destination) &&
         holds(t.protocol, e.protocol) && holds(t.flags, e.flags) &&
         holds(t.ct_state, e.ct_state) && holds(t.input_interface, e.input_interface) &&
         holds(t.output_interface, e.output_interface);
}

template <class A, class B>
Box meet(const A& a, const B& b) {
  return {narrower(a.source_ip, b.source_ip),
          narrower(a.destination_ip, b.destination_ip),
          intersection(a.source, b.source),
          intersection(a.destination, b.destination),
          narrower(a.protocol, b.protocol),
          narrower(a.flags, b.flags),
          narrower(a.ct_state, b.ct_state),
          narrower(a.input_interface, b.input_interface),
          narrower(a.output_interface, b.output_interface)};
}

inline bool is_prefix(Field field) {
  return std::countl_one(field.mask) == std::popcount(field.mask);
}

inline std::uint64_t prefix_key(Field prefix) {
  return std::uint64_t{prefix.value} << 6 | static_cast<std::uint64_t>(std::popcount(prefix.mask));
}

inline Field key_prefix(std::uint64_t key) {
  return {static_cast<std::uint32_t>(key >> 6), prefix_mask(static_cast<std::int32_t>(key & 63))};
}

// The keys of the prefixes strictly inside `prefix`, as an inclusive interval.
struct KeySpan {
  std::uint64_t first, last;
  bool contains(std::uint64_t key) const { return first <= key && key <= last; }
};

inline KeySpan strictly_inside(Field prefix) {
  return {prefix_key(prefix) + 1, std::uint64_t{prefix.value | ~prefix.mask} << 6 | 63};
}

enum class Side { source, destination };

inline Field address(const Rule& rule, Side side) {
  return side == Side::source ? rule.source_ip : rule.destination_ip;
}

// Calls a visitor, which may return false to stop the search; says whether to go on. Always
// inlined: left to itself the compiler called the order stage's visitor, a few instructions, once
// per candidate, 5% of the samples of compiling 30 overlapping copies of ipc1; inlined, that run
// takes 3% less time.
template <class Visit>
[[gnu::always_inline]] inline bool go_on(const Visit& visit, std::uint32_t t) {
  if constexpr (std::is_void_v<std::invoke_result_t<const Visit&, std::uint32_t>>) {
    visit(t);
    return true;
  } else {
    return visit(t);
  }
}

// What one query costs in a stage's work budget besides the candidates it visits: its searches
// of the sorted keys and walks up the prefixes holding the box's.
inline constexpr std::uint64_t kQueryWork = 32;

// How many rules passed over count as one rule visited in a stage's work budget. A rule passed
// over is read from a contiguous copy and dismissed by a few comparisons, where a visit reads the
// rule itself and the stage then checks it (about four times the time, measured on overlapping
// copies of fw1); a budget that counts both alike runs out on sets whose rules merely share
// addresses, which is what the index is there to make cheap.
inline constexpr std::uint64_t kPassedOverShare = 4;

// Runs of more than this many rules of one prefix get the side-by-side copies.
inline constexpr std::size_t kSmallRun = 16;

// One side's index over `rules` (an Access: size(), rule(i) giving a Rule whose addresses are
// prefixes). It refers to the access, which must outlive it.
template <class Access>
class AddressIndex {
 public:
  AddressIndex(const Access& rules, Side side)
      : rules_(rules),
        side_(side),
        other_(side == Side::source ? Side::destination : Side::source) {
    // Sorted with the keys beside the rules (not looked up through them): far fewer cache misses.
    // Both keys (38 bits each) and the rule (32) in 16 bytes, compared as one 128-bit number.
    struct Keyed {
      std::uint64_t high, low;  // key, other key's top 26 bits | its low 12 bits, rule
      Keyed() = default;
      Keyed(std::uint64_t key, std::uint64_t other_key, std::uint32_t rule_index)
          : high(key << 26 | other_key >> 12), low((other_key & 0xfff) << 32 | rule_index) {}
      std::uint64_t key() const { return high >> 26; }
      std::uint64_t other_key() const { return (high & 0x3ffffff) << 12 | low >> 32; }
      std::uint32_t rule() const { return static_cast<std::uint32_t>(low); }
      bool operator<(const Keyed& b) const { return std::tie(high, low) < std::tie(b.high, b.low); }
    };
    // Rules in a row with the same keys (a rule's entries, when the rules are an image's entries)
    // are sorted as one: their order among themselves is their row's, and the row's length is read
    // off where the next row starts. So the sort holds 16 bytes a row, not a rule.
    const auto keys_of = [&](std::size_t i) {
      const Rule& rule = rules_.rule(i);
      return std::pair(prefix_key(address(rule, side_)), prefix_key(address(rule, other_)));
    };
    std::vector<bool> row_starts(rules.size() + 1, true);
    std::size_t rows = 0;
    std::pair<std::uint64_t, std::uint64_t> last_keys;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      poll_interrupt();
      const auto keys = keys_of(i);
      row_starts[i] = i == 0 || keys != last_keys;
      rows += row_starts[i];
      last_keys = keys;
    }
    std::vector<Keyed> sorted;
    sorted.reserve(rows);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      poll_interrupt();
      if (!row_starts[i]) continue;
      const auto [key, other_key] = keys_of(i);
      sorted.emplace_back(key, other_key, static_cast<std::uint32_t>(i));
    }
    std::sort(sorted.begin(), sorted.end());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      distinct += i == 0 || sorted[i].key() != sorted[i - 1].key();
    }
    keys_.reserve(distinct);
    start_.reserve(distinct + 1);
    parent_.reserve(distinct);
    order_.resize(rules.size());
    std::vector<std::uint32_t> open;  // the chain of prefixes holding the current one
    std::size_t place = 0;
    for (const Keyed& row : sorted) {
      const std::uint64_t k = row.key();
      if (keys_.empty() || keys_.back() != k) {
        while (!open.empty() && !holds(key_prefix(keys_[open.back()]), key_prefix(k))) {
          open.pop_back();
        }
        parent_.push_back(open.empty() ? kNone : open.back());
        open.push_back(static_cast<std::uint32_t>(keys_.size()));
        keys_.push_back(k);
        start_.push_back(static_cast<std::uint32_t>(place));
      }
      std::uint32_t i = row.rule();
      do {
        order_[place++] = i++;
      } while (!row_starts[i]);
    }
    start_.push_back(static_cast<std::uint32_t>(order_.size()));
    // The sorted keys are the largest part while the index is built: gone before the copies below
    // are made.
    std::vector<Keyed>().swap(sorted);
    std::vector<bool>().swap(row_starts);
    // The buckets of the keys by the top bits of their addresses, about one a key.
    bucket_bits_ = std::min<std::int32_t>(16, std::bit_width(keys_.size()));
    bucket_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
    for (const std::uint64_t k : keys_) ++bucket_[bucket_of(k) + 1];
    std::partial_sum(bucket_.begin(), bucket_.end(), bucket_.begin());
    // Counted first, so that the copies take their own size and no more while they are made.
    std::size_t runs = 0, in_runs = 0;
    for (std::uint32_t id = 0; id < keys_.size(); ++id) {
      if (start_[id + 1] - start_[id] <= kSmallRun) continue;
      ++runs;
      in_runs += start_[id + 1] - start_[id];
    }
    large_runs_.reserve(runs);
    large_.reserve(in_runs);
    for (std::uint32_t id = 0; id < keys_.size(); ++id) {
      if (start_[id + 1] - start_[id] <= kSmallRun) continue;
      // The run's rules by their protocol's class, then by the other key (as the run was).
      const auto first = order_.begin() + start_[id], last = order_.begin() + start_[id + 1];
      std::stable_sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
        return protocol_class(rules_.rule(a).protocol) < protocol_class(rules_.rule(b).protocol);
      });
      large_runs_.push_back({id, static_cast<std::uint32_t>(large_.size()),
                             static_cast<std::uint32_t>(segments_.size())});
      for (std::uint32_t i = start_[id]; i < start_[id + 1]; ++i) {
        const Rule& rule = rules_.rule(order_[i]);
        const std::uint32_t protocol = protocol_class(rule.protocol);
        if (i == start_[id] || protocol != segments_.back().protocol) {
          segments_.push_back({protocol, i - start_[id]});
        }
        const std::uint64_t other_key = prefix_key(address(rule, other_));
        large_.push_back({static_cast<std::uint32_t>(other_key >> 6),
                          static_cast<std::uint16_t>(rule.source.low),
                          static_cast<std::uint16_t>(rule.source.high),
                          static_cast<std::uint16_t>(rule.destination.low),
                          static_cast<std::uint16_t>(rule.destination.high),
                          static_cast<std::uint16_t>(rule.flags.value),
                          static_cast<std::uint16_t>(rule.flags.mask),
                          static_cast<std::uint8_t>(rule.protocol.value),
                          static_cast<std::uint8_t>(rule.protocol.mask),
                          static_cast<std::uint8_t>(other_key & 63)});
      }
    }
    large_runs_.push_back({static_cast<std::uint32_t>(keys_.size()),
                           static_cast<std::uint32_t>(large_.size()),
                           static_cast<std::uint32_t>(segments_.size())});
  }

  // The keys whose addresses share k's top bits: every search for k ends among them (or at
  // their end).
  std::pair<std::vector<std::uint64_t>::const_iterator, std::vector<std::uint64_t>::const_iterator>
  bucket(std::uint64_t k) const {
    const std::uint64_t b = bucket_of(k);
    return {keys_.begin() + bucket_[b], keys_.begin() + bucket_[b + 1]};
  }

  // The prefix's place among the distinct ones; kNone if no rule has it.
  std::uint32_t find(Field prefix) const {
    const std::uint64_t k = prefix_key(prefix);
    const auto [low, high] = bucket(k);
    const auto at = std::lower_bound(low, high, k);
    return at != keys_.end() && *at == k ? static_cast<std::uint32_t>(at - keys_.begin()) : kNone;
  }

  // The place of the longest present prefix holding `prefix` (itself if present); kNone if none.
  std::uint32_t nearest_holder(Field prefix) const {
    const std::uint64_t k = prefix_key(prefix);
    const auto [low, high] = bucket(k);
    const auto at = std::upper_bound(low, high, k);
    if (at == keys_.begin()) return kNone;
    for (auto id = static_cast<std::uint32_t>(at - keys_.begin() - 1); id != kNone;
         id = parent_[id]) {
      if (holds(key_prefix(keys_[id]), prefix)) return id;
    }
    return kNone;
  }

  std::uint32_t parent(std::uint32_t id) const { return parent_[id]; }
  std::uint64_t key_of(std::uint32_t id) const { return keys_[id]; }

  // The rules of the prefixes [first, last).
  std::span<const std::uint32_t> rules_of(std::uint32_t first, std::uint32_t last) const {
    return std::span(order_).subspan(start_[first], start_[last] - start_[first]);
  }

  // The rules whose prefix on this side lies strictly inside `prefix`.
  std::span<const std::uint32_t> strictly_inside_of(Field prefix) const {
    const KeySpan span = strictly_inside(prefix);
    const auto [low, high] = bucket(span.first);
    const auto begin = std::lower_bound(low, high, span.first);
    // Most prefixes hold none (or a few) of the others: the end is found from the begin.
    auto end = begin;
    for (std::size_t step = 1; end != keys_.end() && *end <= span.last; step *= 2) {
      const auto next =
          keys_.end() - end > static_cast<std::ptrdiff_t>(step) ? end + step : keys_.end();
      if (next == keys_.end() || *next > span.last) {
        end = std::upper_bound(end, next, span.last);
        break;
      }
      end = next;
    }
    return rules_of(static_cast<std::uint32_t>(begin - keys_.begin()),
                    static_cast<std::uint32_t>(end - keys_.begin()));
  }

  // Calls `visit` with the rules of prefix `id` whose other address has a key in `span`, passing
  // over some whose ports, protocol or flags miss the box's (not on the state or interfaces: the
  // visitors check every field), each counted in `passed`; false when the visitor stopped it.
  template <class Visit>
  bool with_other_in(std::uint32_t id, KeySpan span, const Box& e, const Visit& visit,
                     std::uint64_t& passed) const {
    const std::span<const std::uint32_t> run = rules_of(id, id + 1);
    if (run.size() <= kSmallRun) {
      const auto other_key = [&](std::uint32_t i) {
        return prefix_key(address(rules_.rule(i), other_));
      };
      const auto first = std::partition_point(
          run.begin(), run.end(), [&](std::uint32_t i) { return other_key(i) < span.first; });
      const auto last = std::partition_point(
          first, run.end(), [&](std::uint32_t i) { return other_key(i) <= span.last; });
      for (auto t = first; t != last; ++t) {
        if (!go_on(visit, *t)) return false;
      }
      return true;
    }
    const auto at = std::lower_bound(
        large_runs_.begin(), large_runs_.end(), id,
        [](const LargeRun& run_at, std::uint32_t wanted) { return run_at.prefix < wanted; });
    const auto begin = large_.begin() + at->first_rule;
    // An exact protocol meets only the rules of its own class and those of no exact protocol;
    // any other meets every class.
    const bool exact = e.protocol.mask == 0xff;
    for (std::uint32_t s = at->first_segment; s < std::next(at)->first_segment; ++s) {
      const ProtocolSegment& segment = segments_[s];
      if (exact && segment.protocol != e.protocol.value && segment.protocol != kOtherProtocols) {
        continue;
      }
      const auto segment_begin = begin + segment.first;
      const auto segment_end = s + 1 < std::next(at)->first_segment
                                   ? begin + segments_[s + 1].first
                                   : begin + static_cast<std::ptrdiff_t>(run.size());
      const auto first =
          std::partition_point(segment_begin, segment_end,
                               [&](const LargeRunRule& r) { return r.other_key() < span.first; });
      for (auto r = first; r != segment_end && r->other_key() <= span.last; ++r) {
        if (r->source_low <= e.source.high && e.source.low <= r->source_high &&
            r->destination_low <= e.destination.high && e.destination.low <= r->destination_high &&
            ((r->flags_value ^ e.flags.value) & r->flags_mask & e.flags.mask) == 0 &&
            ((r->protocol_value ^ e.protocol.value) & r->protocol_mask & e.protocol.mask) == 0) {
          if (!go_on(visit, run[r - begin])) return false;
        } else {
          ++passed;
        }
      }
    }
    return true;
  }

 private:
  const Access& rules_;
  Side side_, other_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> start_, parent_;
  std::int32_t bucket_bits_ = 0;
  std::vector<std::uint32_t> bucket_;  // per bucket, its first key; then the key count
  std::uint64_t bucket_of(std::uint64_t key) const {
    return bucket_bits_ == 0 ? 0 : key >> (38 - bucket_bits_);
  }
  // The other key as its address and length (not one 64-bit word): 20 bytes, not 24.
  struct LargeRunRule {
    std::uint32_t other_address;
    std::uint16_t source_low, source_high, destination_low, destination_high;
    std::uint16_t flags_value, flags_mask;
    std::uint8_t protocol_value, protocol_mask, other_length;
    std::uint64_t other_key() const { return std::uint64_t{other_address} << 6 | other_length; }
  };
  static_assert(sizeof(LargeRunRule) == 20);
  // A large run's rules come in segments by protocol: each exact protocol, then the rules
  // whose protocol is not exact (kOtherProtocols), each segment by the other key. Rules of
  // different exact protocols never meet, and exact protocols are most of a large set's rules, so
  // a query passes over whole segments without reading them.
  static constexpr std::uint32_t kOtherProtocols = 256;
  static std::uint32_t protocol_class(Field protocol) {
    return (protocol.mask & 0xff) == 0xff ? protocol.value & 0xff : kOtherProtocols;
  }
  struct ProtocolSegment {
    std::uint32_t protocol;
    std::uint32_t first;  // its first rule's place in the run
  };
  struct LargeRun {
    std::uint32_t prefix, first_rule, first_segment;  // in large_ and segments_
  };
  std::vector<LargeRun> large_runs_;  // and one past the last
  std::vector<LargeRunRule> large_;
  std::vector<ProtocolSegment> segments_;
};

// Both sides' indexes over the same rules, and the queries the compiler makes of them.
template <class Access>
class MeetingRules {
 public:
  explicit MeetingRules(const Access& rules)
      : rules_(rules), source_(rules, Side::source), destination_(rules, Side::destination) {}

  // Calls `visit(t)` with every rule t whose addresses overlap the box's, passing over some (not
  // all) of those that miss it elsewhere; each rule once at most. The box's addresses must be
  // prefixes.
  template <class Visit>
  void candidates(const Box& e, const Visit& visit) const {
    candidates(e, visit, passed_over_);
  }

  // The same, with the rules passed over counted in `passed` instead of this index's own count:
  // queries on several threads at once, each with a count of its own.
  template <class Visit>
  void candidates(const Box& e, const Visit& visit, std::uint64_t& passed) const {
    const KeySpan inside_source = strictly_inside(e.source_ip);
    const KeySpan inside_destination = strictly_inside(e.destination_ip);
    // Rules whose source holds the box's: the runs of the present prefixes holding it.
    for (std::uint32_t a = source_.nearest_holder(e.source_ip); a != kNone; a = source_.parent(a)) {
      const std::span<const std::uint32_t> run = source_.rules_of(a, a + 1);
      if (run.size() <= kSmallRun) {
        for (const std::uint32_t t : run) visit(t);
        continue;
      }
      for (std::uint32_t b = destination_.nearest_holder(e.destination_ip); b != kNone;
           b = destination_.parent(b)) {
        const std::uint64_t k = destination_.key_of(b);
        source_.with_other_in(a, {k, k}, e, visit, passed);
      }
      source_.with_other_in(a, inside_destination, e, visit, passed);
    }
    // Rules whose source lies inside the box's and whose destination holds the box's.
    for (std::uint32_t b = destination_.nearest_holder(e.destination_ip); b != kNone;
         b = destination_.parent(b)) {
      destination_.with_other_in(b, inside_source, e, visit, passed);
    }
    // Rules inside on both sides.
    const std::span<const std::uint32_t> below_source = source_.strictly_inside_of(e.source_ip);
    const std::span<const std::uint32_t> below_destination =
        destination_.strictly_inside_of(e.destination_ip);
    if (below_source.size() <= below_destination.size()) {
      for (const std::uint32_t t : below_source) {
        if (inside_destination.contains(prefix_key(rules_.rule(t).destination_ip))) {
          visit(t);
        } else {
          ++passed;
        }
      }
    } else {
      for (const std::uint32_t t : below_destination) {
        if (inside_source.contains(prefix_key(rules_.rule(t).source_ip))) {
          visit(t);
        } else {
          ++passed;
        }
      }
    }
  }

  // The work of the rules that the queries so far passed over without visiting them, in a
  // stage's units: kPassedOverShare of them count as one visit.
  std::uint64_t passed_over() const { return passed_over_ / kPassedOverShare; }
  // Adds rules passed over by queries that counted them on their own (see candidates).
  void count_passed_over(std::uint64_t passed) const { passed_over_ += passed; }

  // Calls `visit(t)` with every rule t whose addresses both hold the box's, passing over some of
  // those whose ports, protocol or flags miss it, until the visitor returns false (if it returns
  // anything).
  template <class Visit>
  void address_holders(const Box& e, const Visit& visit) const {
    address_holders(e, visit, passed_over_);
  }

  // The same, with the rules passed over counted in `passed` (see candidates).
  template <class Visit>
  void address_holders(const Box& e, const Visit& visit, std::uint64_t& passed) const {
    for (std::uint32_t a = source_.nearest_holder(e.source_ip); a != kNone; a = source_.parent(a)) {
      const std::span<const std::uint32_t> run = source_.rules_of(a, a + 1);
      if (run.size() <= kSmallRun) {
        for (const std::uint32_t t : run) {
          if (holds(rules_.rule(t).destination_ip, e.destination_ip) && !go_on(visit, t)) return;
        }
        continue;
      }
      for (std::uint32_t b = destination_.nearest_holder(e.destination_ip); b != kNone;
           b = destination_.parent(b)) {
        const std::uint64_t k = destination_.key_of(b);
        if (!source_.with_other_in(a, {k, k}, e, visit, passed)) return;
      }
    }
  }

  // The rules after `after` that meet `e`, in order, up to the first that holds it (a resolution
  // stops there). Returns the candidates it looked at.
  std::size_t find(const Box& e, std::size_t after, std::vector<std::uint32_t>& found) const {
    found.clear();
    std::uint32_t first_holder = kNone;
    std::size_t looked_at = 0;
    candidates(e, [&](std::uint32_t t) {
      ++looked_at;
      if (t <= after || t >= first_holder) return;
      const Rule rule = rules_.rule(t);
      if (!meets(e, rule)) return;
      if (holds_box(rule, e)) first_holder = t;
      found.push_back(t);
    });
    std::erase_if(found, [&](std::uint32_t t) { return t > first_holder; });
    std::sort(found.begin(), found.end());
    return looked_at;
  }

 private:
  const Access& rules_;
  AddressIndex<Access> source_, destination_;
  mutable std::uint64_t passed_over_ = 0;
};

// Rules in a span, each with its number.
template <class Numbered>
struct SpanAccess {
  std::span<const Numbered> rules;

  std::size_t size() const { return rules.size(); }
  const Rule& rule(std::size_t i) const { return rules[i].rule; }
  std::uint64_t number(std::size_t i) const { return rules[i].number; }
};

}  // namespace splitcoding::index
