// The table image of a rule file, entry by entry, under either lookup model.
//
// Where the entries come from:
//   - a compiled single-lookup image is built whole in the constructor and handed out entry by
//     entry;
//   - every other image is made rule by rule as it is read: a per-rule image from the rule file
//     as it streams, a file-order single-lookup image from the rules read in the constructor, an
//     image with range checkers from the rules read in the constructor (the checkers depend on
//     all of them), and one of nft input from the chain read in the constructor.
#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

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
  RuleReader reader;                      // per-rule: read as the image is
  std::unique_ptr<RuleFileImage> whole;   // single in file order: the rules read in the constructor
  std::optional<CompiledImage> compiled;  // single, compiled: the whole image
  std::size_t compiled_next = 0;
  std::uint64_t rules_done = 0;
  std::vector<ImageEntry> pending;  // the current rule's entries, the next one last
  // With range checkers: every rule, read in the constructor, and the checkers they got.
  std::optional<std::deque<PackedRule>> checked;
  std::vector<RangeChecker> checkers;
  std::optional<CheckerIndex> checker_index;
  // nft input: the chain; a file-order single-lookup image of it is made whole, into pending.
  std::unique_ptr<NftChain> nft;
  bool nft_single = false;

  void assign_checkers(const PortPairTally& port_pairs, int count) {
    checkers = splitcoding::assign_checkers(port_pairs, count).checkers;
    checker_index.emplace(checkers);
  }

  // The next entry of an image made rule by rule.
  std::optional<ImageEntry> next_by_rule() {
    while (pending.empty()) {
      poll_interrupt();
      if (nft) {
        if (nft_single || rules_done == nft->rules.size()) return std::nullopt;
        const NumberedRule& rule = nft->rules[rules_done++];
        pending = checker_index ? checker_entries(rule.rule, *checker_index, rule.number)
                                : rule_entries(rule.rule, scheme, rule.number);
      } else if (checked) {
        if (rules_done == checked->size()) return std::nullopt;
        const Rule rule = (*checked)[rules_done].unpack();
        pending = checker_entries(rule, *checker_index, ++rules_done);
      } else if (whole) {
        if (rules_done == whole->size()) return std::nullopt;
        whole->rule_image(rules_done++,
                          [this](const ImageEntry& entry) { pending.push_back(entry); });
      } else {
        const std::optional<Rule> rule = reader.next();
        if (!rule) return std::nullopt;
        pending = rule_entries(*rule, scheme, ++rules_done);
      }
      std::reverse(pending.begin(), pending.end());
    }
    const ImageEntry entry = pending.back();
    pending.pop_back();
    return entry;
  }
};

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme, Lookup lookup)
    : TableImage(in, name, scheme, lookup_options(lookup)) {}

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme,
                       const RuleOptions& options) {
  check_image_options(scheme, options);
  const Lookup lookup = options.lookup;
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
    } else if (lookup == Lookup::single && options.order == Order::compiled) {
      s.compiled = compiled_single_lookup_image(s.nft->rules, scheme);
    } else if (lookup == Lookup::single) {
      s.nft_single = true;
      single_lookup_image(s.nft->rules, scheme,
                          [&s](const ImageEntry& entry) { s.pending.push_back(entry); });
      std::reverse(s.pending.begin(), s.pending.end());
    }
    return;
  }
  state_ = std::make_unique<State>(in, name, scheme);
  State& s = *state_;
  if (options.range_checkers > 0) {
    s.checked = read_packed_rules(s.reader);
    PortPairTally port_pairs;
    for (const PackedRule& rule : *s.checked) {
      port_pairs.add({rule.source_low, rule.source_high},
                     {rule.destination_low, rule.destination_high});
    }
    s.assign_checkers(port_pairs, options.range_checkers);
  } else if (lookup == Lookup::single && options.order == Order::file) {
    s.whole = std::make_unique<RuleFileImage>(read_packed_rules(s.reader), scheme);
  } else if (lookup == Lookup::single) {
    s.compiled = compiled_file_image(read_packed_rules(s.reader), scheme);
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
  std::optional<ImageEntry> entry;
  if (s.compiled) {
    if (s.compiled_next < s.compiled->entries.size())
      entry = s.compiled->entries[s.compiled_next++];
  } else {
    entry = s.next_by_rule();
  }
  if (entry && s.nft) label_entry(*s.nft, *entry);
  return entry;
}

const std::vector<RangeChecker>& TableImage::range_checkers() const {
  return state_->checkers;
}

std::uint64_t TableImage::fallback_rules() const {
  return state_->compiled ? state_->compiled->file_order_rules : 0;
}

}  // namespace splitcoding
