// The one fork on the input format: RuleSource over a ClassBench reader or an nftables chain.
#include "ruleset/input/rule_source.hpp"

#include <stdexcept>
#include <utility>

namespace splitcoding {

// Gives numbered rules from either a streaming reader or a chain already in memory; the
// constructor fills one of the two, and later calls branch on which is set. Rules leave through
// next() one at a time or through whole() at once, both guarded by read_.
std::size_t WholeRules::size() const {
  return std::visit([](const auto& held) { return held.size(); }, rules);
}

NumberedRule WholeRules::operator[](std::size_t index) const {
  if (const auto* packed = std::get_if<Packed>(&rules)) {
    return {index + 1, (*packed)[index].unpack()};
  }
  return std::get<Numbered>(rules)[index];
}

RuleSource::RuleSource(std::istream& in, std::string_view name, const RuleOptions& options) {
  switch (options.input) {
    case InputFormat::classbench:
      reader_.emplace(in, name);
      return;
    case InputFormat::nft:
      chain_ = read_nft_chain(in, name, options.chain, options.skip_unsupported);
      return;
  }
  throw std::invalid_argument("not an input format");
}

RuleSource::RuleSource(NftChain chain) : chain_(std::move(chain)) {}

RuleSource::~RuleSource() = default;

std::optional<NumberedRule> RuleSource::next() {
  if (reader_) {
    const std::optional<Rule> rule = reader_->next();
    if (!rule) return std::nullopt;
    // Incremented first, so the first rule gets number 1.
    return NumberedRule{++read_, *rule};
  }
  if (read_ == chain_->rules.size()) return std::nullopt;
  // Here read_ is an index from 0; the rule brings its own number, which several may share.
  return chain_->rules[read_++];
}

WholeRules RuleSource::whole() {
  if (read_ != 0) throw std::logic_error("RuleSource::whole after next");
  if (reader_) return {read_packed_rules(*reader_)};
  WholeRules whole{std::move(chain_->rules)};
  // Clearing makes the moved-from vector surely empty, so next() then ends at once (0 == 0). The
  // chain's reading and positions stay, so label() still works.
  chain_->rules.clear();
  return whole;
}

const ChainReading* RuleSource::chain_reading() const {
  return chain_ ? &chain_->reading : nullptr;
}

void RuleSource::label(ImageEntry& entry) const {
  if (chain_) label_entry(*chain_, entry);
}

std::unique_ptr<RuleSource> open_rules(std::istream& in, std::string_view name,
                                       const RuleOptions& options) {
  return std::make_unique<RuleSource>(in, name, options);
}

}  // namespace splitcoding
