// The figures of `splitcoding rules`: each port field's distinct ranges and entries under every
// scheme, and the rule set's entries in one TCAM.
#include <algorithm>
#include <deque>
#include <splitcoding/splitcoding.hpp>
#include <utility>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {

namespace {

// The distinct port ranges of one field, as a set of keys low << 16 | high: open addressing over a
// power-of-two table at most half full, four bytes a slot. The key 0xffffffff ([65535, 65535])
// marks an empty slot, so it is remembered apart.
class RangeSet16 {
 public:
  // Starts loading the key's slot, so that the cache miss of a random key overlaps other work.
  void prefetch(std::uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
  }

  // Adds the key; says whether it was new.
  bool insert(std::uint32_t key) {
    if (key == kEmpty) return !std::exchange(has_empty_key_, true);
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == key) return false;
      if (slots_[slot] == kEmpty) {
        slots_[slot] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffff;

  static std::size_t hash(std::uint32_t key) {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9e3779b97f4a7c15u) >> 32);
  }

  void grow() {
    std::vector<std::uint32_t> old(std::max<std::size_t>(64, 2 * slots_.size()), kEmpty);
    old.swap(slots_);
    size_ = 0;
    for (const std::uint32_t key : old) {
      if (key != kEmpty) insert(key);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  bool has_empty_key_ = false;
};

// Tallies one port field over the rules. Costs are computed afresh for every rule (they take
// nanoseconds), so only the set of distinct ranges is kept.
class PortCounter {
 public:
  static std::uint32_t key(PortRange range) { return range.low << 16 | range.high; }

  void prefetch(PortRange range) const { distinct_.prefetch(key(range)); }

  // Counts the range; returns its cost under each scheme.
  std::array<std::uint64_t, kSchemeCount> add(PortRange range) {
    const bool is_new = distinct_.insert(key(range));
    if (is_new) tally_.distinct += 1;
    std::array<std::uint64_t, kSchemeCount> costs{};
    for (const SchemeInfo& scheme : kSchemes) {
      const auto index = static_cast<std::size_t>(scheme.scheme);
      costs[index] = scheme.cost(16, range.low, range.high);
      tally_.entries[index] += costs[index];
      if (is_new) tally_.distinct_entries[index] += costs[index];
    }
    return costs;
  }

  const PortTally& tally() const { return tally_; }

 private:
  RangeSet16 distinct_;
  PortTally tally_;
};

}  // namespace

RuleSetSummary summarize_rules(std::istream& in, std::string_view name, Lookup lookup) {
  return summarize_rules(in, name, lookup_options(lookup));
}

RuleSetSummary summarize_rules(std::istream& in, std::string_view name,
                               const RuleOptions& options) {
  check_rule_options(options);
  const Lookup lookup = options.lookup;
  RuleSetSummary summary;
  std::deque<PackedRule> kept;  // for the single-lookup figure
  summary.file = name;
  PortCounter source, destination;
  PortPairTally port_pairs;  // for the range checkers
  const bool checkers = options.range_checkers > 0;
  const auto count = [&](const Rule& rule) {
    constexpr auto kPrefix = static_cast<std::size_t>(Scheme::prefix);
    constexpr auto kGray = static_cast<std::size_t>(Scheme::gray);
    summary.rules += 1;
    const auto source_costs = source.add(rule.source);
    const auto destination_costs = destination.add(rule.destination);
    summary.prefix_rule_entries += source_costs[kPrefix] * destination_costs[kPrefix];
    summary.gray_rule_entries += source_costs[kGray] * destination_costs[kGray];
    summary.split_rule_entries += best_rule_forms(rule.source, rule.destination).entries();
    if (lookup == Lookup::single && options.input == InputFormat::classbench) {
      kept.push_back(PackedRule::pack(rule));
    }
    if (checkers) port_pairs.add(rule.source, rule.destination);
  };
  std::optional<NftChain> chain;
  if (options.input == InputFormat::nft) {
    chain = read_nft_chain(in, name, options.chain, options.skip_unsupported);
    for (const NumberedRule& rule : chain->rules) {
      poll_interrupt();
      count(rule.rule);
    }
    summary.nft = chain->reading;
  } else {
    // Each rule is counted after the next one has been read, so that the distinct-range tables'
    // slots for its ranges, fetched meanwhile, are in the cache by then.
    RuleReader reader(in, name);
    std::optional<Rule> pending;
    while (const std::optional<Rule> rule = reader.next()) {
      source.prefetch(rule->source);
      destination.prefetch(rule->destination);
      if (pending) count(*pending);
      pending = rule;
    }
    if (pending) count(*pending);
  }
  summary.source_port = source.tally();
  summary.destination_port = destination.tally();
  summary.checker_rule_entries = summary.prefix_rule_entries;
  if (checkers) {
    CheckerAssignment assignment = assign_checkers(port_pairs, options.range_checkers);
    summary.range_checkers = std::move(assignment.checkers);
    summary.checker_rule_entries = assignment.entries;
  }
  if (lookup == Lookup::single) {
    // The file-order image is counted rule by rule; the compiled one is built whole.
    std::uint64_t file_order = 0;
    std::optional<CompiledImage> compiled;
    if (chain) {
      if (options.order == Order::compiled) {
        compiled = compiled_single_lookup_image(chain->rules, Scheme::split);
      }
      single_lookup_image(chain->rules, Scheme::split, [&file_order](const ImageEntry&) {
        poll_interrupt();
        ++file_order;
      });
    } else {
      if (options.order == Order::compiled) compiled = compiled_file_image(kept, Scheme::split);
      RuleFileImage image(std::move(kept), Scheme::split);
      for (std::size_t r = 0; r < image.size(); ++r) {
        poll_interrupt();
        file_order += image.rule_entry_count(r);
      }
    }
    summary.split_single_lookup_file_order_entries = file_order;
    summary.split_single_lookup_entries = compiled ? compiled->entries.size() : file_order;
    summary.split_single_lookup_fallback_rules = compiled ? compiled->file_order_rules : 0;
    summary.split_single_lookup_bits = *summary.split_single_lookup_entries * kImageKeyBits;
  }
  summary.prefix_rule_bits = summary.prefix_rule_entries * kImageKeyBits;
  summary.checker_key_width_bits =
      kImageKeyBits + static_cast<std::int32_t>(summary.range_checkers.size());
  summary.checker_rule_bits =
      summary.checker_rule_entries * static_cast<std::uint64_t>(summary.checker_key_width_bits);
  return summary;
}

}  // namespace splitcoding
