#include "single_lookup.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "range/prefix.hpp"
#include "range/schemes.hpp"
#include "range/split.hpp"
#include "rule_image.hpp"

namespace splitcoding {
namespace {

constexpr std::int32_t kPortBits = 16;
constexpr std::uint32_t kNone = 0xffffffff;

// What an entry being resolved matches: ternary fields, and the ports as intervals (blocks).
struct Box {
  Field source_ip, destination_ip;
  PortRange source, destination;
  Field protocol, flags;
};

bool holds(Field outer, Field inner) {
  return (outer.mask & ~inner.mask) == 0 && (inner.value & outer.mask) == outer.value;
}

// The values both fields match, for fields that overlap.
Field narrower(Field a, Field b) {
  return {a.value | b.value, a.mask | b.mask};
}

bool overlaps(PortRange a, PortRange b) {
  return a.low <= b.high && b.low <= a.high;
}

bool holds(PortRange outer, PortRange inner) {
  return outer.low <= inner.low && inner.high <= outer.high;
}

bool meets(const Box& e, const Rule& t) {
  return overlaps(e.source_ip, t.source_ip) && overlaps(e.destination_ip, t.destination_ip) &&
         overlaps(e.source, t.source) && overlaps(e.destination, t.destination) &&
         overlaps(e.protocol, t.protocol) && overlaps(e.flags, t.flags);
}

bool holds(const Rule& t, const Box& e) {
  return holds(t.source_ip, e.source_ip) && holds(t.destination_ip, e.destination_ip) &&
         holds(t.source, e.source) && holds(t.destination, e.destination) &&
         holds(t.protocol, e.protocol) && holds(t.flags, e.flags);
}

PortRange block_range(const Entry& entry) {
  const auto first = static_cast<std::uint32_t>(entry.value);
  return {first, first | (~static_cast<std::uint32_t>(entry.mask) & 0xffff)};
}

PortRange smallest_block(PortRange range) {
  const split::Block block = split::smallest_block(range.low, range.high);
  return {static_cast<std::uint32_t>(block.first), static_cast<std::uint32_t>(block.last)};
}

Field block_field(PortRange block) {
  return {block.low, 0xffff & ~(block.high - block.low)};
}

bool is_prefix(Field field) {
  return std::countl_one(field.mask) == std::popcount(field.mask);
}

// Address prefixes ordered by value, then length: an ancestor comes before its descendants, and
// the descendants of a prefix follow it without a gap.
std::uint64_t prefix_key(Field prefix) {
  return std::uint64_t{prefix.value} << 6 | static_cast<std::uint64_t>(std::popcount(prefix.mask));
}

Field key_prefix(std::uint64_t key) {
  return {static_cast<std::uint32_t>(key >> 6), prefix_mask(static_cast<std::int32_t>(key & 63))};
}

// The keys of the prefixes strictly inside `prefix`, as an inclusive interval.
struct KeySpan {
  std::uint64_t first, last;
  bool contains(std::uint64_t key) const { return first <= key && key <= last; }
};

KeySpan strictly_inside(Field prefix) {
  return {prefix_key(prefix) + 1, std::uint64_t{prefix.value | ~prefix.mask} << 6 | 63};
}

enum class Side { source, destination };

Field address(const Rule& rule, Side side) {
  return side == Side::source ? rule.source_ip : rule.destination_ip;
}

struct NumberedAccess {
  std::span<const NumberedRule> rules;

  std::size_t size() const { return rules.size(); }
  const Rule& rule(std::size_t i) const { return rules[i].rule; }
  std::uint64_t number(std::size_t i) const { return rules[i].number; }
};

struct PackedAccess {
  const std::deque<PackedRule>* rules;

  std::size_t size() const { return rules->size(); }
  Rule rule(std::size_t i) const { return (*rules)[i].unpack(); }
  std::uint64_t number(std::size_t i) const { return i + 1; }
};

// The rules by one address (this side), then the other, then file order; and the distinct
// prefixes of this side, each with its nearest present ancestor and its rules' place in that order.
template <class Access>
class AddressIndex {
 public:
  AddressIndex(const Access& rules, Side side)
      : rules_(rules),
        side_(side),
        other_(side == Side::source ? Side::destination : Side::source) {
    order_.resize(rules.size());
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    const auto sort_key = [&](std::uint32_t i) {
      const Rule& rule = rules_.rule(i);
      return std::tuple(prefix_key(address(rule, side_)), prefix_key(address(rule, other_)), i);
    };
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return sort_key(a) < sort_key(b); });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      distinct += i == 0 || key(order_[i]) != key(order_[i - 1]);
    }
    keys_.reserve(distinct);
    start_.reserve(distinct + 1);
    parent_.reserve(distinct);
    std::vector<std::uint32_t> open;  // the chain of prefixes holding the current one
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::uint64_t k = key(order_[i]);
      if (!keys_.empty() && keys_.back() == k) continue;
      while (!open.empty() && !holds(key_prefix(keys_[open.back()]), key_prefix(k))) {
        open.pop_back();
      }
      parent_.push_back(open.empty() ? kNone : open.back());
      open.push_back(static_cast<std::uint32_t>(keys_.size()));
      keys_.push_back(k);
      start_.push_back(static_cast<std::uint32_t>(i));
    }
    start_.push_back(static_cast<std::uint32_t>(order_.size()));
    // Runs searched by the other address often (wildcards, short prefixes) get that address's
    // keys and the rules' ports side by side, so that the searches stay in a few cache lines and
    // rules whose ports miss an entry's are passed over without being read.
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
      large_runs_.push_back({id, static_cast<std::uint32_t>(large_.size())});
      for (std::uint32_t i = start_[id]; i < start_[id + 1]; ++i) {
        const Rule& rule = rules_.rule(order_[i]);
        large_.push_back({prefix_key(address(rule, other_)),
                          static_cast<std::uint16_t>(rule.source.low),
                          static_cast<std::uint16_t>(rule.source.high),
                          static_cast<std::uint16_t>(rule.destination.low),
                          static_cast<std::uint16_t>(rule.destination.high)});
      }
    }
  }

  static constexpr std::size_t kSmallRun = 16;

  // The prefix's place among the distinct ones; kNone if no rule has it.
  std::uint32_t find(Field prefix) const {
    const std::uint64_t k = prefix_key(prefix);
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), k);
    return at != keys_.end() && *at == k ? static_cast<std::uint32_t>(at - keys_.begin()) : kNone;
  }

  std::uint32_t parent(std::uint32_t id) const { return parent_[id]; }
  std::uint64_t key_of(std::uint32_t id) const { return keys_[id]; }

  // The rules of the prefixes [first, last).
  std::span<const std::uint32_t> rules_of(std::uint32_t first, std::uint32_t last) const {
    return std::span(order_).subspan(start_[first], start_[last] - start_[first]);
  }

  // The rules whose prefix on this side lies strictly inside the prefix `id`.
  std::span<const std::uint32_t> strict_descendants(std::uint32_t id) const {
    const std::uint64_t last = strictly_inside(key_prefix(keys_[id])).last;
    const auto end = std::upper_bound(keys_.begin() + id, keys_.end(), last);
    return rules_of(id + 1, static_cast<std::uint32_t>(end - keys_.begin()));
  }

  // Calls `visit` with the rules of prefix `id` whose other address has a key in `span`, passing
  // over some whose ports miss the entry's.
  template <class Visit>
  void with_other_in(std::uint32_t id, KeySpan span, const Box& e, const Visit& visit) const {
    const std::span<const std::uint32_t> run = rules_of(id, id + 1);
    if (run.size() <= kSmallRun) {
      const auto other_key = [&](std::uint32_t i) {
        return prefix_key(address(rules_.rule(i), other_));
      };
      const auto first = std::partition_point(
          run.begin(), run.end(), [&](std::uint32_t i) { return other_key(i) < span.first; });
      const auto last = std::partition_point(
          first, run.end(), [&](std::uint32_t i) { return other_key(i) <= span.last; });
      for (auto t = first; t != last; ++t) visit(*t);
      return;
    }
    const auto at = std::lower_bound(large_runs_.begin(), large_runs_.end(), id,
                                     [](const std::pair<std::uint32_t, std::uint32_t>& run_at,
                                        std::uint32_t wanted) { return run_at.first < wanted; });
    const auto begin = large_.begin() + at->second, end = begin + run.size();
    const auto first = std::partition_point(
        begin, end, [&](const LargeRunRule& r) { return r.other_key < span.first; });
    for (auto r = first; r != end && r->other_key <= span.last; ++r) {
      if (r->source_low <= e.source.high && e.source.low <= r->source_high &&
          r->destination_low <= e.destination.high && e.destination.low <= r->destination_high) {
        visit(run[r - begin]);
      }
    }
  }

 private:
  std::uint64_t key(std::uint32_t i) const { return prefix_key(address(rules_.rule(i), side_)); }

  const Access& rules_;
  Side side_, other_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> start_, parent_;
  struct LargeRunRule {
    std::uint64_t other_key;
    std::uint16_t source_low, source_high, destination_low, destination_high;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> large_runs_;  // prefix, its place in large_
  std::vector<LargeRunRule> large_;
};

// The later rules (after `after`) that meet an entry, found through both address indexes: rules
// whose source holds the entry's source; rules whose source is inside it and whose destination
// holds the entry's; and rules inside on both sides, from the smaller side's list.
template <class Access>
class MeetingRules {
 public:
  explicit MeetingRules(const Access& rules)
      : rules_(rules), source_(rules, Side::source), destination_(rules, Side::destination) {}

  // The rules after `after` that meet `e`, in order, up to the first that holds it (the
  // resolution stops there).
  void find(const Box& e, std::size_t after, std::vector<std::uint32_t>& found) const {
    found.clear();
    std::uint32_t first_holder = kNone;
    const auto consider = [&](std::uint32_t t) {
      if (t <= after || t >= first_holder) return;
      const Rule rule = rules_.rule(t);
      if (!meets(e, rule)) return;
      if (holds(rule, e)) first_holder = t;
      found.push_back(t);
    };
    // The entry's addresses are those of a rule, so both are present.
    const std::uint32_t s = source_.find(e.source_ip), d = destination_.find(e.destination_ip);
    const KeySpan inside_source = strictly_inside(e.source_ip);
    const KeySpan inside_destination = strictly_inside(e.destination_ip);
    for (std::uint32_t a = s; a != kNone; a = source_.parent(a)) {
      const std::span<const std::uint32_t> run = source_.rules_of(a, a + 1);
      if (run.size() <= AddressIndex<Access>::kSmallRun) {
        for (const std::uint32_t t : run) consider(t);
        continue;
      }
      for (std::uint32_t b = d; b != kNone; b = destination_.parent(b)) {
        const std::uint64_t k = destination_.key_of(b);
        source_.with_other_in(a, {k, k}, e, consider);
      }
      source_.with_other_in(a, inside_destination, e, consider);
    }
    for (std::uint32_t b = d; b != kNone; b = destination_.parent(b)) {
      destination_.with_other_in(b, inside_source, e, consider);
    }
    const std::span<const std::uint32_t> below_source = source_.strict_descendants(s);
    const std::span<const std::uint32_t> below_destination = destination_.strict_descendants(d);
    if (below_source.size() <= below_destination.size()) {
      for (const std::uint32_t t : below_source) {
        if (inside_destination.contains(prefix_key(rules_.rule(t).destination_ip))) consider(t);
      }
    } else {
      for (const std::uint32_t t : below_destination) {
        if (inside_source.contains(prefix_key(rules_.rule(t).source_ip))) consider(t);
      }
    }
    std::erase_if(found, [&](std::uint32_t t) { return t > first_holder; });
    std::sort(found.begin(), found.end());
  }

 private:
  const Access& rules_;
  AddressIndex<Access> source_, destination_;
};

// One `out` entry resolved: the later rules whose intersections go ahead of it, in order, and the
// rule that holds it (kNone: none, it says out); `entries` counts it with its resolving entries.
struct Resolution {
  std::vector<std::uint32_t> resolvers;
  std::uint32_t holder = kNone;
  std::uint64_t entries = 1;
};

// A port's out entries of one part in the complement form, resolved.
struct PartOut {
  bool resolved = false;
  std::vector<Entry> out;
  std::vector<Resolution> resolutions;
  std::uint64_t entries = 0;
};

template <class Access>
class Imager {
 public:
  // The index refers to rules_, so an imager stays where it was made.
  Imager(const Imager&) = delete;
  Imager& operator=(const Imager&) = delete;

  Imager(Access rules, Scheme scheme, bool by_scan) : rules_(rules), scheme_(scheme) {
    check_rule_level_image(scheme);
    if (rules_.size() >= kNone) throw std::length_error("too many rules for one image");
    bool prefixes = true;
    for (std::size_t i = 0; i < rules_.size() && prefixes; ++i) {
      const Rule& rule = rules_.rule(i);
      prefixes = is_prefix(rule.source_ip) && is_prefix(rule.destination_ip);
    }
    // Address masks that are not prefixes defeat the index; the plain scan is still exact.
    if (splits() && !by_scan && prefixes) {
      meeting_ = std::make_unique<MeetingRules<Access>>(rules_);
    }
  }

  std::size_t size() const { return rules_.size(); }

  // Rule r's entries, to `emit` if given; returns their number.
  std::uint64_t rule_image(std::size_t r, const ImageSink* emit) {
    const Rule rule = rules_.rule(r);
    const std::uint64_t number = rules_.number(r);
    if (!splits()) {
      if (!emit) {
        return all_in_port_entries(scheme_, rule.source).size() *
               all_in_port_entries(scheme_, rule.destination).size();
      }
      const std::vector<ImageEntry> entries = rule_entries(rule, scheme_, number);
      for (const ImageEntry& entry : entries) (*emit)(entry);
      return entries.size();
    }
    const std::array<PortRange, 2> ranges{rule.source, rule.destination};
    const std::array<PortRange, 2> blocks{smallest_block(rule.source),
                                          smallest_block(rule.destination)};
    std::array<std::array<PartOut, 2>, 2> parts;
    const auto part_entries = [&](std::size_t port, std::size_t part) {
      PartOut& p = parts[port][part];
      if (!p.resolved) {
        p.resolved = true;
        p.out = port_entries(ranges[port], 1u << part).out;
        for (const Entry& out : p.out) {
          p.resolutions.push_back(resolve(out_box(rule, port, out, blocks), r));
          p.entries += p.resolutions.back().entries;
        }
      }
      return p.entries;
    };
    const FormChoices source_choices = port_form_choices(rule.source);
    const FormChoices destination_choices = port_form_choices(rule.destination);
    RuleForms best{source_choices.front(), destination_choices.front()};
    std::uint64_t best_entries = best.entries();  // both direct: no out entries
    for (const PortForms& s : source_choices) {
      for (const PortForms& d : destination_choices) {
        // Resolving only adds entries, so forms that cannot win even unresolved are skipped.
        if (RuleForms{s, d}.entries() >= best_entries) continue;
        std::uint64_t entries = s.in * d.in;
        for (std::size_t part = 0; part < 2; ++part) {
          if (s.complement_parts >> part & 1) entries += part_entries(0, part);
          if (d.complement_parts >> part & 1) entries += part_entries(1, part);
        }
        if (entries < best_entries) {
          best = {s, d};
          best_entries = entries;
        }
      }
    }
    if (emit) {
      const std::array<std::uint32_t, 2> complement{best.source.complement_parts,
                                                    best.destination.complement_parts};
      for (std::size_t port = 0; port < 2; ++port) {
        for (std::size_t part = 0; part < 2; ++part) {
          if ((complement[port] >> part & 1) == 0) continue;
          const PartOut& p = parts[port][part];
          for (std::size_t i = 0; i < p.out.size(); ++i) {
            emit_resolved(rule, number, out_box(rule, port, p.out[i], blocks), p.resolutions[i],
                          *emit);
          }
        }
      }
      emit_product(rule, number, port_entries(rule.source, complement[0]).in,
                   port_entries(rule.destination, complement[1]).in, *emit);
    }
    return best_entries;
  }

 private:
  // Split coding's in/out forms; otherwise the scheme's entries all say in, and the image is the
  // per-rule one.
  bool splits() const { return scheme_info(scheme_).rule_image == RuleImage::split_forms; }

  static Box out_box(const Rule& rule, std::size_t port, const Entry& out,
                     const std::array<PortRange, 2>& blocks) {
    Box box{rule.source_ip, rule.destination_ip, blocks[0], blocks[1], rule.protocol, rule.flags};
    (port == 0 ? box.source : box.destination) = block_range(out);
    return box;
  }

  static PortRange intersection(PortRange a, PortRange b) {
    return {std::max(a.low, b.low), std::min(a.high, b.high)};
  }

  Resolution resolve(const Box& e, std::size_t r) {
    Resolution resolution;
    const auto take = [&](std::uint32_t t) {
      const Rule later = rules_.rule(t);
      if (holds(later, e)) {
        resolution.holder = t;
        return false;
      }
      const PortRange s = intersection(e.source, later.source);
      const PortRange d = intersection(e.destination, later.destination);
      resolution.resolvers.push_back(t);
      resolution.entries +=
          prefix::cost(kPortBits, s.low, s.high) * prefix::cost(kPortBits, d.low, d.high);
      return true;
    };
    if (meeting_) {
      meeting_->find(e, r, found_);
      for (const std::uint32_t t : found_) {
        if (!take(t)) break;
      }
    } else {
      for (std::size_t t = r + 1; t < rules_.size(); ++t) {
        if (meets(e, rules_.rule(t)) && !take(static_cast<std::uint32_t>(t))) break;
      }
    }
    return resolution;
  }

  void emit_resolved(const Rule& rule, std::uint64_t number, const Box& e,
                     const Resolution& resolution, const ImageSink& emit) const {
    for (const std::uint32_t t : resolution.resolvers) {
      const Rule later = rules_.rule(t);
      const PortRange s = intersection(e.source, later.source);
      const PortRange d = intersection(e.destination, later.destination);
      const Rule meet{narrower(e.source_ip, later.source_ip),
                      narrower(e.destination_ip, later.destination_ip),
                      s,
                      d,
                      narrower(e.protocol, later.protocol),
                      narrower(e.flags, later.flags)};
      emit_product(meet, rules_.number(t), prefix::entries(kPortBits, s.low, s.high),
                   prefix::entries(kPortBits, d.low, d.high), emit);
    }
    const bool held = resolution.holder != kNone;
    emit({held ? rules_.number(resolution.holder) : number, held ? Action::in : Action::out,
          rule.source_ip, rule.destination_ip, block_field(e.source), block_field(e.destination),
          rule.protocol, rule.flags});
  }

  static void emit_product(const Rule& rule, std::uint64_t number, const std::vector<Entry>& source,
                           const std::vector<Entry>& destination, const ImageSink& emit) {
    for (const Entry& s : source) {
      for (const Entry& d : destination) {
        emit({number, Action::in, rule.source_ip, rule.destination_ip, port_field(s), port_field(d),
              rule.protocol, rule.flags});
      }
    }
  }

  Access rules_;
  Scheme scheme_;
  std::unique_ptr<MeetingRules<Access>> meeting_;
  std::vector<std::uint32_t> found_;
};

template <class Access>
void whole_image(Imager<Access>& imager, const ImageSink& emit) {
  for (std::size_t r = 0; r < imager.size(); ++r) imager.rule_image(r, &emit);
}

}  // namespace

void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                         const ImageSink& emit) {
  Imager<NumberedAccess> imager({rules}, scheme, false);
  whole_image(imager, emit);
}

void single_lookup_image_by_scan(std::span<const NumberedRule> rules, Scheme scheme,
                                 const ImageSink& emit) {
  Imager<NumberedAccess> imager({rules}, scheme, true);
  whole_image(imager, emit);
}

PackedRule PackedRule::pack(const Rule& rule) {
  return {rule.source_ip.value,
          rule.destination_ip.value,
          static_cast<std::uint16_t>(rule.source.low),
          static_cast<std::uint16_t>(rule.source.high),
          static_cast<std::uint16_t>(rule.destination.low),
          static_cast<std::uint16_t>(rule.destination.high),
          static_cast<std::uint16_t>(rule.flags.value),
          static_cast<std::uint16_t>(rule.flags.mask),
          static_cast<std::uint8_t>(std::popcount(rule.source_ip.mask)),
          static_cast<std::uint8_t>(std::popcount(rule.destination_ip.mask)),
          static_cast<std::uint8_t>(rule.protocol.value),
          static_cast<std::uint8_t>(rule.protocol.mask)};
}

Rule PackedRule::unpack() const {
  return {{source_ip, prefix_mask(source_length)},
          {destination_ip, prefix_mask(destination_length)},
          {source_low, source_high},
          {destination_low, destination_high},
          {protocol_value, protocol_mask},
          {flags_value, flags_mask}};
}

std::deque<PackedRule> read_packed_rules(RuleReader& reader) {
  std::deque<PackedRule> rules;
  while (const std::optional<Rule> rule = reader.next()) rules.push_back(PackedRule::pack(*rule));
  return rules;
}

struct RuleFileImage::Impl {
  std::deque<PackedRule> rules;
  Imager<PackedAccess> imager;

  Impl(std::deque<PackedRule> packed, Scheme scheme)
      : rules(std::move(packed)), imager({&rules}, scheme, false) {}
};

RuleFileImage::RuleFileImage(std::deque<PackedRule> rules, Scheme scheme)
    : impl_(std::make_unique<Impl>(std::move(rules), scheme)) {}

RuleFileImage::~RuleFileImage() = default;

std::size_t RuleFileImage::size() const {
  return impl_->imager.size();
}

std::uint64_t RuleFileImage::rule_image(std::size_t index, const ImageSink& emit) {
  return impl_->imager.rule_image(index, &emit);
}

std::uint64_t RuleFileImage::rule_entry_count(std::size_t index) {
  return impl_->imager.rule_image(index, nullptr);
}

}  // namespace splitcoding
