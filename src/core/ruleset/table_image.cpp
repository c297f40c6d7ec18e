// The table image of a rule file, entry by entry, under either lookup model.
#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "interrupts.hpp"
#include "nft_reader.hpp"
#include "range_checkers.hpp"
#include "rule_image.hpp"
#include "rule_options.hpp"
#include "rule_reader.hpp"
#include "single_lookup.hpp"

namespace splitcoding {

struct TableImage::State {
  State(std::istream& in, std::string_view name, Scheme image_scheme)
      : scheme(image_scheme), reader(in, name) {}
  // nft input, read whole: the rule file reader reads nothing.
  State(NftChain chain, std::string_view name, Scheme image_scheme)
      : scheme(image_scheme),
        reader(no_lines, name),
        nft(std::make_unique<NftChain>(std::move(chain))) {}

  std::istringstream no_lines;
  Scheme scheme;
  RuleReader reader;                     // per-rule: read as the image is
  std::unique_ptr<RuleFileImage> whole;  // single: the rules read in the constructor
  std::uint64_t rules_done = 0;
  std::vector<ImageEntry> pending;  // the current rule's entries, the next one last
  // With range checkers: every rule, read in the constructor, and the checkers they got.
  std::optional<std::deque<PackedRule>> checked;
  std::vector<RangeChecker> checkers;
  std::optional<CheckerIndex> checker_index;
  // nft input: the chain; under a single lookup its whole image, the next entry last.
  std::unique_ptr<NftChain> nft;
  bool nft_single = false;

  void assign_checkers(const PortPairTally& port_pairs, int count) {
    checkers = splitcoding::assign_checkers(port_pairs, count).checkers;
    checker_index.emplace(checkers);
  }
};

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme, Lookup lookup)
    : TableImage(in, name, scheme, RuleOptions{.lookup = lookup}) {}

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme,
                       const RuleOptions& options) {
  check_rule_options(options);
  const Lookup lookup = options.lookup;
  check_rule_level_image(scheme);
  if (options.range_checkers > 0 && scheme != Scheme::prefix) {
    throw std::invalid_argument("range checkers go with the prefix scheme only, not " +
                                std::string(scheme_name(scheme)));
  }
  if (options.input == InputFormat::nft) {
    state_ = std::make_unique<State>(
        read_nft_chain(in, name, options.chain, options.skip_unsupported), name, scheme);
    State& s = *state_;
    if (options.range_checkers > 0) {
      PortPairTally port_pairs;
      for (const NumberedRule& rule : s.nft->rules) {
        port_pairs.add(rule.rule.source, rule.rule.destination);
      }
      s.assign_checkers(port_pairs, options.range_checkers);
    } else if (lookup == Lookup::single) {
      s.nft_single = true;
      single_lookup_image(s.nft->rules, scheme,
                          [&s](const ImageEntry& entry) { s.pending.push_back(entry); });
      std::reverse(s.pending.begin(), s.pending.end());
    }
    return;
  }
  state_ = std::make_unique<State>(in, name, scheme);
  if (options.range_checkers > 0) {
    // Every rule is needed before the first entry: the checkers depend on all of them.
    State& s = *state_;
    s.checked = read_packed_rules(s.reader);
    PortPairTally port_pairs;
    for (const PackedRule& rule : *s.checked) {
      port_pairs.add({rule.source_low, rule.source_high},
                     {rule.destination_low, rule.destination_high});
    }
    s.assign_checkers(port_pairs, options.range_checkers);
  } else if (lookup == Lookup::single) {
    state_->whole = std::make_unique<RuleFileImage>(read_packed_rules(state_->reader), scheme);
  }
}

TableImage::~TableImage() = default;
TableImage::TableImage(TableImage&&) noexcept = default;
TableImage& TableImage::operator=(TableImage&&) noexcept = default;

const ChainReading* TableImage::chain_reading() const {
  return state_->nft ? &state_->nft->reading : nullptr;
}

std::optional<ImageEntry> TableImage::next() {
  State& s = *state_;
  if (s.nft) {
    while (s.pending.empty() && !s.nft_single) {
      poll_interrupt();
      if (s.rules_done == s.nft->rules.size()) return std::nullopt;
      const NumberedRule& rule = s.nft->rules[s.rules_done++];
      s.pending = s.checker_index ? checker_entries(rule.rule, *s.checker_index, rule.number)
                                  : rule_entries(rule.rule, s.scheme, rule.number);
      std::reverse(s.pending.begin(), s.pending.end());
    }
    if (s.pending.empty()) return std::nullopt;
    ImageEntry entry = s.pending.back();
    s.pending.pop_back();
    label_entry(*s.nft, entry);
    return entry;
  }
  while (s.pending.empty()) {
    poll_interrupt();
    if (s.checked) {
      if (s.rules_done == s.checked->size()) return std::nullopt;
      const Rule rule = (*s.checked)[s.rules_done].unpack();
      s.pending = checker_entries(rule, *s.checker_index, ++s.rules_done);
    } else if (s.whole) {
      if (s.rules_done == s.whole->size()) return std::nullopt;
      s.whole->rule_image(s.rules_done++,
                          [&s](const ImageEntry& entry) { s.pending.push_back(entry); });
    } else {
      const std::optional<Rule> rule = s.reader.next();
      if (!rule) return std::nullopt;
      s.pending = rule_entries(*rule, s.scheme, ++s.rules_done);
    }
    std::reverse(s.pending.begin(), s.pending.end());
  }
  const ImageEntry entry = s.pending.back();
  s.pending.pop_back();
  return entry;
}

const std::vector<RangeChecker>& TableImage::range_checkers() const {
  return state_->checkers;
}

}  // namespace splitcoding
