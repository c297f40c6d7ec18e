// The figures of `splitcoding rules`: each port field's distinct ranges and entries under every
// scheme, and the rule set's entries in one TCAM.
#include <algorithm>
#include <memory>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <utility>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/images/whole_rules_image.hpp"
#include "ruleset/input/rule_source.hpp"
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

namespace {

RuleSetSummary summarize_source(const std::unique_ptr<RuleSource>& source, std::string_view name,
                                const RuleOptions& options) {
  const Lookup lookup = options.lookup;
  RuleSetSummary summary;
  summary.file = name;
  // The single-lookup figures need the rules whole; the others take them one at a time.
  std::optional<WholeRules> whole;
  if (lookup == Lookup::single) whole = source->whole();
  std::size_t next_whole = 0;
  const auto next_rule = [&]() -> std::optional<NumberedRule> {
    if (!whole) return source->next();
    if (next_whole == whole->size()) return std::nullopt;
    return (*whole)[next_whole++];
  };
  PortCounter source_port, destination_port;
  PortPairTally port_pairs;  // for the range checkers
  const bool checkers = options.range_checkers > 0;
  // A rule read as several classifier rules (`part`) takes their direct forms in a per-rule
  // image (rule_part_entries).
  const auto count = [&](const Rule& rule, bool part) {
    constexpr auto kPrefix = static_cast<std::size_t>(Scheme::prefix);
    constexpr auto kGray = static_cast<std::size_t>(Scheme::gray);
    summary.rules += 1;
    const auto source_costs = source_port.add(rule.source);
    const auto destination_costs = destination_port.add(rule.destination);
    summary.prefix_rule_entries += source_costs[kPrefix] * destination_costs[kPrefix];
    summary.gray_rule_entries += source_costs[kGray] * destination_costs[kGray];
    summary.split_rule_entries += part ? rule_part_split_entries(rule)
                                       : best_rule_forms(rule.source, rule.destination).entries();
    if (checkers) port_pairs.add(rule.source, rule.destination);
  };
  // Each rule is counted after the next one has been had, so that the distinct-range tables'
  // slots for its ranges, fetched meanwhile, are in the cache by then.
  std::optional<NumberedRule> pending;
  std::uint64_t previous_number = 0;  // the number of the rule before the pending one
  while (const std::optional<NumberedRule> rule = next_rule()) {
    poll_interrupt();
    source_port.prefetch(rule->rule.source);
    destination_port.prefetch(rule->rule.destination);
    if (pending) {
      count(pending->rule, pending->number == previous_number || pending->number == rule->number);
      previous_number = pending->number;
    }
    pending = rule;
  }
  if (pending) count(pending->rule, pending->number == previous_number);
  if (const ChainReading* reading = source->chain_reading()) summary.nft = *reading;
  summary.source_port = source_port.tally();
  summary.destination_port = destination_port.tally();
  summary.checker_rule_entries = summary.prefix_rule_entries;
  if (checkers) {
    CheckerAssignment assignment = assign_checkers(port_pairs, options.range_checkers);
    summary.range_checkers = std::move(assignment.checkers);
    summary.checker_rule_entries = assignment.entries;
  }
  if (whole) {
    // The file-order image is counted rule by rule; the compiled one is built whole. Neither
    // needs the other, so with threads to spare they are made side by side, the file-order one
    // from a copy of the rules.
    const auto threads = static_cast<unsigned>(options.threads);
    std::optional<CompiledImage> compiled;
    std::uint64_t compiled_entries = 0, file_order = 0, file_order_direct = 0;
    // Only the compiled image's figures are needed: its entries go as soon as it is made.
    const auto compile = [&](auto&& rules) {
      compiled = compiled_image(std::forward<decltype(rules)>(rules), Scheme::split, threads);
      compiled_entries = compiled->entries.size();
      compiled->entries = {};
    };
    const auto count_file_order = [&](WholeRules rules) {
      FileOrderImage image(std::move(rules), Scheme::split, threads);
      file_order = image.entry_count();
      file_order_direct = image.direct_rules();
    };
    if (options.order == Order::compiled && thread_count(threads) > 1) {
      WholeRules copy = *whole;
      parallel_for(2, 2, [&](std::size_t image) {
        if (image == 0) {
          compile(std::move(*whole));  // freed once in their groups
        } else {
          count_file_order(std::move(copy));
        }
      });
    } else {
      if (options.order == Order::compiled) compile(*whole);
      count_file_order(std::move(*whole));
    }
    summary.split_single_lookup_file_order_entries = file_order;
    summary.split_single_lookup_file_order_direct_rules = file_order_direct;
    summary.split_single_lookup_direct_rules =
        compiled ? compiled->direct_rules : file_order_direct;
    summary.split_single_lookup_entries = compiled ? compiled_entries : file_order;
    summary.split_single_lookup_fallback_rules = compiled ? compiled->file_order_rules : 0;
    if (compiled) summary.split_single_lookup_fallback_stages = compiled->stages_out_of_work();
  }
  // An nftables chain's state and interface fields widen its key, each by 8 bits, where it
  // matches them.
  std::int32_t key_bits = kImageKeyBits;
  if (summary.nft) {
    for (const bool matched : {summary.nft->matches_ct_state, summary.nft->matches_input_interface,
                               summary.nft->matches_output_interface}) {
      key_bits += matched ? kConnectionFieldBits : 0;
    }
  }
  summary.key_width_bits = key_bits;
  if (summary.split_single_lookup_entries) {
    summary.split_single_lookup_bits =
        *summary.split_single_lookup_entries * static_cast<std::uint64_t>(key_bits);
  }
  summary.prefix_rule_bits = summary.prefix_rule_entries * static_cast<std::uint64_t>(key_bits);
  summary.checker_key_width_bits =
      key_bits + static_cast<std::int32_t>(summary.range_checkers.size());
  summary.checker_rule_bits =
      summary.checker_rule_entries * static_cast<std::uint64_t>(summary.checker_key_width_bits);
  return summary;
}

}  // namespace

RuleSetSummary summarize_rules(std::istream& in, std::string_view name,
                               const RuleOptions& options) {
  check_rule_options(options);
  return summarize_source(open_rules(in, name, options), name, options);
}

std::vector<RuleSetSummary> summarize_nft_ruleset(std::istream& in, std::string_view name,
                                                  const RuleOptions& options) {
  check_rule_options(options);
  if (options.input != InputFormat::nft) return {summarize_rules(in, name, options)};
  std::vector<RuleSetSummary> summaries;
  for (NftChain& chain : read_nft_ruleset(in, name, options.chain, options.skip_unsupported)) {
    summaries.push_back(
        summarize_source(std::make_unique<RuleSource>(std::move(chain)), name, options));
  }
  return summaries;
}

}  // namespace splitcoding
